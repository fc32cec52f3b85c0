#include "portal/request_listener.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "quorvi/thread_name.h"

namespace quorvi::portal {

namespace {

constexpr const char* BUS_DAEMON_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_DAEMON_PATH = "/org/freedesktop/DBus";

// The Responses of one request path, fed by a connection filter on the D-Bus
// client's worker thread and read by the listener thread. The filter checks
// the sender itself: the bus daemon only applies match rules to broadcast
// signals, and any peer may address a signal to us directly.
//
// The portal's bus name may change hands while a request is pending (a
// portal started by the call itself, a portal restarting), so the owner is
// followed through the bus daemon's NameOwnerChanged signals. The filter sees
// those and the Responses in the order the daemon sent them, so a Response is
// always judged against the owner of its moment.
struct ResponseStream {
  std::string path;
  std::mutex mutex;
  std::condition_variable readable;
  std::string portal_owner;    // unique name owning the portal's bus name; empty: none
  bool owner_changed = false;  // a NameOwnerChanged has been seen since the subscription
  std::deque<ObjectPtr<GDBusMessage>> queue;  // at most RESPONSE_STREAM_CAPACITY

  // Called with the answer to the owner lookup. A change seen meanwhile is
  // newer than the answer (the daemon sent it after the rule was in place),
  // so it wins.
  void owner_looked_up(std::string owner) {
    std::lock_guard lock(mutex);
    if (!owner_changed) portal_owner = std::move(owner);
  }

  void take(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return;
    const char* sender = g_dbus_message_get_sender(message);
    if (sender == nullptr) return;
    if (is_owner_change(message, sender)) {
      const char* name = nullptr;
      const char* new_owner = nullptr;
      g_variant_get(g_dbus_message_get_body(message), "(&s&s&s)", &name, nullptr, &new_owner);
      if (std::strcmp(name, PORTAL_BUS_NAME) != 0) return;
      std::lock_guard lock(mutex);
      portal_owner = new_owner;
      owner_changed = true;
      return;
    }
    if (g_strcmp0(g_dbus_message_get_path(message), path.c_str()) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), REQUEST_INTERFACE) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Response") != 0) {
      return;
    }
    std::lock_guard lock(mutex);
    if (portal_owner.empty() || portal_owner != sender) return;
    // A full queue drops the newest message: only the first well-formed
    // Response is ever used.
    if (queue.size() < RESPONSE_STREAM_CAPACITY) {
      queue.emplace_back(G_DBUS_MESSAGE(g_object_ref(message)));
      readable.notify_one();
    }
  }

 private:
  // Only the bus daemon itself can send under its own name.
  static bool is_owner_change(GDBusMessage* message, const char* sender) {
    GVariant* body = g_dbus_message_get_body(message);
    return std::strcmp(sender, BUS_DAEMON_NAME) == 0 &&
           g_strcmp0(g_dbus_message_get_path(message), BUS_DAEMON_PATH) == 0 &&
           g_strcmp0(g_dbus_message_get_interface(message), BUS_DAEMON_NAME) == 0 &&
           g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0 && body != nullptr &&
           g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"));
  }
};

// Filters are found through this registry by a number rather than by a
// pointer GLib holds: a filter call may still be running on the worker
// thread when the filter is removed, and a number can never dangle. A filter
// that finds its entry gone lets the message pass.
class FilterRegistry {
 public:
  std::uint64_t add(std::shared_ptr<ResponseStream> stream) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    streams_.emplace(id, std::move(stream));
    return id;
  }
  void remove(std::uint64_t id) {
    std::shared_ptr<ResponseStream> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    gone = std::move(it->second);
    streams_.erase(it);
  }
  std::shared_ptr<ResponseStream> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    return it != streams_.end() ? it->second : nullptr;
  }

 private:
  std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<ResponseStream>> streams_;
};

FilterRegistry& filter_registry() {
  static FilterRegistry* registry = new FilterRegistry();  // lives as long as any GDBus worker may call in
  return *registry;
}

// Runs on the D-Bus client's worker thread for every message; never blocks
// beyond the two short locks.
GDBusMessage* stream_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user_data) {
  if (!incoming) return message;
  const auto stream = filter_registry().find(static_cast<std::uint64_t>(GPOINTER_TO_SIZE(user_data)));
  if (stream) stream->take(message);
  return message;
}

std::string response_rule_for(const std::string& path) {
  return std::string("type='signal',sender='") + PORTAL_BUS_NAME + "',interface='" + REQUEST_INTERFACE +
         "',member='Response',path='" + path + "'";
}

std::string owner_change_rule() {
  return std::string("type='signal',sender='") + BUS_DAEMON_NAME + "',interface='" + BUS_DAEMON_NAME +
         "',member='NameOwnerChanged',path='" + BUS_DAEMON_PATH + "',arg0='" + PORTAL_BUS_NAME + "'";
}

// The subscription of one listener: the filter and the rules registered with
// the bus daemon. Lives on the listener thread.
class Subscription {
 public:
  Subscription(PortalConnection connection, std::string path)
      : connection_(std::move(connection)), stream_(std::make_shared<ResponseStream>()) {
    stream_->path = std::move(path);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // True once the rules are in place with the bus daemon and the portal's
  // owner is known (or known to be absent). The calls to the daemon share
  // one method-call timeout between them.
  bool subscribe() {
    if (!g_variant_is_object_path(stream_->path.c_str())) return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(connection_.call_timeout_ms());

    registry_id_ = filter_registry().add(stream_);
    filter_id_ = g_dbus_connection_add_filter(connection_.raw(), stream_filter,
                                              GSIZE_TO_POINTER(static_cast<gsize>(registry_id_)), nullptr);
    filter_added_ = true;

    // Changes are followed before the owner is looked up: one that happens
    // between the two is then seen, never lost.
    if (!add_match(owner_change_rule(), deadline)) return false;
    bool no_owner = false;
    auto owner = call_bus_daemon("GetNameOwner", g_variant_new("(s)", PORTAL_BUS_NAME), deadline, &no_owner);
    if (owner.is_of_type("(s)")) {
      const char* name = nullptr;
      g_variant_get(owner.get(), "(&s)", &name);
      stream_->owner_looked_up(name);
    } else if (!no_owner) {
      return false;
    }
    // With no owner yet nothing is accepted until a portal takes the name.
    return add_match(response_rule_for(stream_->path), deadline);
  }

  enum class Next { Message, Nothing, Ended };

  // The next queued message, or Nothing after `limit`. A queued message is
  // taken even when the limit has passed. Ended once the connection is gone:
  // nothing more can ever arrive.
  Next next(std::chrono::milliseconds limit, ObjectPtr<GDBusMessage>& out) {
    std::unique_lock lock(stream_->mutex);
    stream_->readable.wait_for(lock, limit, [&] { return !stream_->queue.empty(); });
    if (!stream_->queue.empty()) {
      out = std::move(stream_->queue.front());
      stream_->queue.pop_front();
      return Next::Message;
    }
    lock.unlock();
    return g_dbus_connection_is_closed(connection_.raw()) ? Next::Ended : Next::Nothing;
  }

  ~Subscription() {
    if (!g_dbus_connection_is_closed(connection_.raw())) {
      for (const auto& rule : rules_) {
        // No callback: sent without waiting for the answer, so ending the
        // listener never waits for the bus.
        g_dbus_connection_call(connection_.raw(), BUS_DAEMON_NAME, BUS_DAEMON_PATH, BUS_DAEMON_NAME, "RemoveMatch",
                               g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
      }
    }
    if (filter_added_) {
      filter_registry().remove(registry_id_);
      g_dbus_connection_remove_filter(connection_.raw(), filter_id_);
    }
    std::lock_guard lock(stream_->mutex);
    stream_->queue.clear();
  }

 private:
  // One call to the bus daemon, given whatever is left until `deadline`.
  // `no_owner` (optional) is set when the daemon answers NameHasNoOwner.
  Variant call_bus_daemon(const char* method, GVariant* parameters, std::chrono::steady_clock::time_point deadline,
                          bool* no_owner = nullptr) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return {};
    }
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(connection_.raw(), BUS_DAEMON_NAME, BUS_DAEMON_PATH,
                                                  BUS_DAEMON_NAME, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left), nullptr, error.out());
    if (reply == nullptr && no_owner != nullptr && error) {
      gchar* remote = g_dbus_error_get_remote_error(error.get());
      *no_owner = g_strcmp0(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0;
      g_free(remote);
    }
    return Variant::adopt(reply);
  }

  bool add_match(std::string rule, std::chrono::steady_clock::time_point deadline) {
    auto reply = call_bus_daemon("AddMatch", g_variant_new("(s)", rule.c_str()), deadline);
    if (!reply || !reply.is_of_type("()")) return false;
    rules_.push_back(std::move(rule));
    return true;
  }

 private:
  PortalConnection connection_;
  std::shared_ptr<ResponseStream> stream_;
  std::vector<std::string> rules_;  // registered with the bus daemon
  std::uint64_t registry_id_ = 0;
  guint filter_id_ = 0;
  bool filter_added_ = false;
};

std::optional<ResponseEnvelope> decode_response(GDBusMessage* message) {
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
  ResponseEnvelope envelope;
  GVariant* results = nullptr;
  g_variant_get(body, "(u@a{sv})", &envelope.response, &results);
  envelope.results = Variant::adopt(results);
  return envelope;
}

void listen(PortalConnection connection, std::string path, Sender<ResponseEnvelope>& responses,
            Sender<bool>& subscription_report, const std::shared_ptr<std::atomic<bool>>& stop,
            std::chrono::milliseconds stop_check_interval) {
  Subscription subscription(std::move(connection), std::move(path));
  if (!subscription.subscribe()) {
    subscription_report.try_send(true);
    return;
  }
  subscription_report.try_send(false);
  subscription_report.close();
  for (;;) {
    if (stop->load(std::memory_order_acquire)) return;
    ObjectPtr<GDBusMessage> message;
    switch (subscription.next(stop_check_interval, message)) {
      case Subscription::Next::Message:
        if (auto envelope = decode_response(message.get())) {
          responses.try_send(std::move(*envelope));
          return;
        }
        break;
      case Subscription::Next::Nothing: break;
      // The connection is gone, so no Response can come: end at once, as for
      // a stream error, instead of waking every interval for nothing.
      case Subscription::Next::Ended: return;
    }
  }
}

// The listener thread's body. Everything it owns is released before it
// ends, whichever way it ends; ending without an envelope closes the
// response channel, which the waiting side reads as no Response.
void response_listener(PortalConnection connection, std::string path, Sender<ResponseEnvelope> responses,
                       Sender<bool> subscription_report, std::shared_ptr<std::atomic<bool>> stop,
                       std::chrono::milliseconds stop_check_interval) {
  set_current_thread_name(REQUEST_LISTENER_THREAD_NAME);
  // Whatever GDBus might attach on this thread's behalf lands in a context
  // of its own, drained and freed when the listener ends, never in the
  // process's default context, which nobody iterates.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  try {
    listen(std::move(connection), std::move(path), responses, subscription_report, stop, stop_check_interval);
  } catch (...) {
    // Nothing escapes the thread; closing the channels below tells the owner.
  }
  g_main_context_pop_thread_default(context);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

}  // namespace

Result<PendingRequest, PortalError> watch_request(const PortalConnection& connection, const std::string& request_path,
                                                  const PortalLimits& limits) {
  auto [response_tx, response_rx] = make_channel<ResponseEnvelope>(1);
  auto [report_tx, report_rx] = make_channel<bool>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  std::thread listener;
  try {
    listener = std::thread(response_listener, connection, request_path, std::move(response_tx), std::move(report_tx),
                           stop, limits.stop_check_interval);
  } catch (const std::system_error&) {
    return fail(PortalError(PortalError::DbusError));
  }

  auto report = report_rx.recv_for(limits.subscription_limit);
  if (report.status == RecvStatus::Received && !*report.value) {
    return PendingRequest(std::move(response_rx), std::move(stop), std::move(listener), limits.response_limit);
  }
  stop->store(true, std::memory_order_release);
  listener.join();
  return fail(PortalError(PortalError::DbusError));
}

void PendingRequest::stop_and_join() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (listener_.joinable()) listener_.join();
}

PendingRequest::~PendingRequest() { stop_and_join(); }

Result<ResponseEnvelope, PortalError> PendingRequest::wait() && {
  auto received = responses_.recv_for(response_limit_);
  stop_and_join();
  responses_.close();
  stop_.reset();
  if (received.status == RecvStatus::Received) return std::move(*received.value);
  return fail(PortalError(PortalError::PortalTimeout));
}

}  // namespace quorvi::portal
