#include "portal/connection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ostream>

#include "quorvi/assertion.h"
#include "quorvi/utf8.h"

namespace quorvi::portal {

std::string PortalError::display() const {
  switch (kind_) {
    case Kind::DbusError: return "DbusError";
    case Kind::PortalTimeout: return "PortalTimeout";
    case Kind::InvalidReply: return "InvalidReply";
    case Kind::SendFailed: return "SendFailed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::CursorModeUnavailable: return "CursorModeUnavailable";
    case Kind::PortalTooOld: return "PortalTooOld(version=" + std::to_string(version_) + ")";
    case Kind::NoStreams: return "NoStreams";
  }
  assertion_failed("assertion failed: PortalError kind is known");
}

void PrintTo(const PortalError& error, std::ostream* out) { *out << error.display(); }

// The connection and the main context it was built in. GDBus queues the
// connection's "closed" notification as an idle source in that context and
// the source holds a reference to the connection, which holds the context:
// a context of our own, iterated after closing until the connection is
// gone, lets the last holder free everything.
struct PortalConnection::Core {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  int timeout_ms = 30000;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    GWeakRef gone;
    g_weak_ref_init(&gone, connection);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (context != nullptr) {
      drain_until_released(gone);
      g_main_context_unref(context);
    }
    g_weak_ref_clear(&gone);
  }

 private:
  // GDBus learns that its stream is closed on its worker thread, when the
  // read it had pending fails, and only then queues the notification: that
  // can be after close_sync returned and after a drain found the context
  // empty, and nobody would ever dispatch it. Nobody else ever acquires this
  // context, so iterating it here is safe on whichever thread lets go last.
  // The wait is bounded, by as long as a method call on the connection may
  // take, so that a connection held elsewhere by mistake costs its context,
  // never a thread.
  void drain_until_released(GWeakRef& gone) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    for (;;) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      GObject* alive = static_cast<GObject*>(g_weak_ref_get(&gone));
      if (alive == nullptr) return;
      g_object_unref(alive);
      if (g_get_monotonic_time() >= deadline) return;
      g_usleep(RELEASE_POLL_US);
    }
  }

  static constexpr gulong RELEASE_POLL_US = 1000;
};

GDBusConnection* PortalConnection::raw() const {
  QUORVI_ASSERT(core_ != nullptr);
  return core_->connection;
}

int PortalConnection::call_timeout_ms() const {
  QUORVI_ASSERT(core_ != nullptr);
  return core_->timeout_ms;
}

std::optional<std::string> PortalConnection::unique_name() const {
  QUORVI_ASSERT(core_ != nullptr);
  const char* name = g_dbus_connection_get_unique_name(core_->connection);
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

Result<Variant, std::string> PortalProxy::call(const char* method, GVariant* parameters,
                                               const char* reply_type) const {
  ErrorSlot error;
  GVariant* reply = g_dbus_connection_call_sync(
      connection.raw(), destination.c_str(), object_path.c_str(), interface_name.c_str(), method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      connection.call_timeout_ms(), nullptr, error.out());
  if (reply == nullptr) return fail(std::string(error ? error.get()->message : "call failed"));
  return Variant::adopt(reply);
}

Result<PortalProxy, PortalError> make_proxy(const PortalConnection& connection, std::string destination,
                                            std::string object_path, std::string interface_name) {
  if (!connection || !g_dbus_is_name(destination.c_str()) || !g_variant_is_object_path(object_path.c_str()) ||
      !g_dbus_is_interface_name(interface_name.c_str())) {
    return fail(PortalError(PortalError::DbusError));
  }
  return PortalProxy{connection, std::move(destination), std::move(object_path), std::move(interface_name)};
}

namespace {

// The session bus the user's environment names. Never an autolaunch: no
// helper process is ever started to find a bus.
std::optional<std::string> session_bus_address() {
  const EnvVar address = read_env_var("DBUS_SESSION_BUS_ADDRESS");
  if (address.state == EnvVarState::Present && !address.value.empty()) return address.value;
  const EnvVar runtime = read_env_var("XDG_RUNTIME_DIR");
  if (runtime.state == EnvVarState::Present && !runtime.value.empty()) {
    const std::string path = runtime.value + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string result = std::string("unix:path=") + escaped;
      g_free(escaped);
      return result;
    }
  }
  return std::nullopt;
}

Result<std::uint32_t, PortalError> read_screencast_property(const char* property, const PortalLimits& limits) {
  auto connection = open_portal_connection(limits);
  if (!connection) return fail(connection.error());
  auto proxy = make_proxy(*connection, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, PROPERTIES_INTERFACE);
  if (!proxy) return fail(proxy.error());
  auto reply = proxy->call("Get", g_variant_new("(ss)", SCREENCAST_INTERFACE, property), "(v)");
  if (!reply) return fail(PortalError(PortalError::DbusError));
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  Variant value = unwrap_variant_once(Variant::adopt(boxed).get());
  if (!value.is_of_type("u")) return fail(PortalError(PortalError::InvalidReply));
  return g_variant_get_uint32(value.get());
}

}  // namespace

Result<PortalConnection, PortalError> open_portal_connection(const PortalLimits& limits) {
  const auto address = session_bus_address();
  if (!address) return fail(PortalError(PortalError::DbusError));

  auto core = std::make_shared<PortalConnection::Core>();
  core->timeout_ms = static_cast<int>(limits.method_call_timeout.count());
  core->context = g_main_context_new();
  g_main_context_push_thread_default(core->context);
  ErrorSlot error;
  core->connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  g_main_context_pop_thread_default(core->context);
  if (core->connection == nullptr) return fail(PortalError(PortalError::DbusError));
  g_dbus_connection_set_exit_on_close(core->connection, FALSE);

  PortalConnection connection(std::move(core));
  register_portal_app_id(connection);
  return connection;
}

std::optional<std::string> desktop_entry_id_from(std::string_view raw) {
  std::string_view id = trim_unicode_whitespace(raw);
  constexpr std::string_view suffix = ".desktop";
  if (id.size() > suffix.size() && id.ends_with(suffix)) id.remove_suffix(suffix.size());
  if (id.empty() || id.size() > 255 || id.front() == '.') return std::nullopt;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

void register_portal_app_id(const PortalConnection& connection) {
  const EnvVar raw = read_env_var(DESKTOP_ENTRY_ID_VAR);
  if (raw.state != EnvVarState::Present) return;
  const auto id = desktop_entry_id_from(raw.value);
  if (!id) return;
  auto proxy = make_proxy(connection, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, REGISTRY_INTERFACE);
  if (!proxy) return;
  // Portals without the registry refuse the call; the answer changes nothing.
  (void)proxy->call("Register", g_variant_new("(s@a{sv})", id->c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                    nullptr);
}

Result<std::uint32_t, PortalError> read_portal_version(const PortalLimits& limits) {
  return read_screencast_property("version", limits);
}

Result<std::uint32_t, PortalError> read_available_cursor_modes(const PortalLimits& limits) {
  return read_screencast_property("AvailableCursorModes", limits);
}

Variant unwrap_variant_once(GVariant* value) {
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    return Variant::adopt(g_variant_get_variant(value));
  }
  return Variant::borrow(value);
}

std::optional<std::string> read_str(GVariant* value) {
  const Variant inner = unwrap_variant_once(value);
  if (!inner.is_of_type("s")) return std::nullopt;
  return std::string(g_variant_get_string(inner.get(), nullptr));
}

Variant results_lookup(GVariant* results, const char* key) {
  if (results == nullptr || !g_variant_is_of_type(results, G_VARIANT_TYPE("a{sv}"))) return {};
  return Variant::adopt(g_variant_lookup_value(results, key, nullptr));
}

}  // namespace quorvi::portal
