// The request listener against a private bus daemon, with the portal's bus
// name owned by a connection of the test's own so that every Response, every
// impostor and every change of owner happens exactly when the test wants.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "portal/connection.h"
#include "portal/request_listener.h"
#include "portal_test_support.h"

namespace quorvi::portal {
namespace {

using namespace std::chrono_literals;
using quorvi_test::count_listener_threads;
using quorvi_test::settled_listener_threads;
using quorvi_test::parse_variant;
using quorvi_test::PrivateBus;

GDBusConnection* connect_raw(const std::string& address) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

void close_raw(GDBusConnection* c) {
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

constexpr const char* PATH = "/org/freedesktop/portal/desktop/request/test/t1";

// A call to the bus daemon from `c`, answered only once the daemon has
// handled everything `c` sent before it.
GVariant* call_daemon(GDBusConnection* c, const char* method, GVariant* parameters, const char* reply_type) {
  return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

// DO_NOT_QUEUE: the name is taken at once or not at all.
void take_portal_name(GDBusConnection* c) {
  GVariant* reply = call_daemon(c, "RequestName", g_variant_new("(su)", PORTAL_BUS_NAME, 4u), "(u)");
  ASSERT_NE(reply, nullptr);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  ASSERT_EQ(answer, 1u) << "the portal's name is owned already";
}

// The daemon handles a closed connection in its own time, behind messages
// from other connections: wait, as seen from `c`, until the name is free.
void wait_portal_name_free(GDBusConnection* c) {
  for (int i = 0; i < 500; ++i) {
    GVariant* reply = call_daemon(c, "NameHasOwner", g_variant_new("(s)", PORTAL_BUS_NAME), "(b)");
    ASSERT_NE(reply, nullptr);
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the portal's name stayed owned after its owner closed";
}

void release_portal_name(GDBusConnection* c) {
  GVariant* reply = call_daemon(c, "ReleaseName", g_variant_new("(s)", PORTAL_BUS_NAME), "(u)");
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = connect_raw(bus_.address());
    ASSERT_NE(portal_, nullptr);
    take_portal_name(portal_);
    auto connection = open_portal_connection(limits_);
    ASSERT_TRUE(connection);
    connection_ = *connection;
  }
  void TearDown() override {
    connection_ = PortalConnection();
    if (portal_ != nullptr) close_raw(portal_);
    EXPECT_EQ(settled_listener_threads(0), 0u);
  }

  // Emitted from `from` to everyone (destination null) or to one peer.
  void emit(GDBusConnection* from, const char* body_text, const char* destination = nullptr,
            const char* path = PATH) {
    GVariant* body = parse_variant(body_text);
    ASSERT_TRUE(g_dbus_connection_emit_signal(from, destination, path, REQUEST_INTERFACE, "Response", body, nullptr));
    g_variant_unref(body);
    // Once the daemon has answered, it has routed the signal: whatever any
    // connection emits afterwards reaches the client after it.
    GVariant* id = call_daemon(from, "GetId", nullptr, "(s)");
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
  }

  // Who sent the delivered Response, by its "who" result.
  static std::optional<std::string> who(const Result<ResponseEnvelope, PortalError>& response) {
    if (!response) return std::nullopt;
    return read_str(results_lookup(response->results.get(), "who").get());
  }

  PortalLimits limits_ = [] {
    PortalLimits l;
    l.method_call_timeout = 5s;
    l.response_limit = 1500ms;
    return l;
  }();
  PrivateBus bus_;
  GDBusConnection* portal_ = nullptr;
  PortalConnection connection_;
};

TEST_F(ListenerTest, ResponseBeforeWaitIsDeliveredUnchanged) {
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(count_listener_threads(), 1u);
  emit(portal_, "(uint32 2, @a{sv} {})");
  std::this_thread::sleep_for(300ms);  // the envelope waits in the channel
  const auto start = std::chrono::steady_clock::now();
  auto response = std::move(*pending).wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->response, 2u);
  EXPECT_EQ(g_variant_n_children(response->results.get()), 0u);
  EXPECT_EQ(settled_listener_threads(0), 0u);
  EXPECT_EQ(connection_.use_count(), 1);
}

TEST_F(ListenerTest, UndecodableBodyIgnoredThenWellFormedDelivered) {
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  emit(portal_, "(uint32 0,)");
  emit(portal_, "(uint32 0, 'not a dict')");
  emit(portal_, "(uint32 0, {'k': <'v'>})");
  auto response = std::move(*pending).wait();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->response, 0u);
  EXPECT_EQ(read_str(results_lookup(response->results.get(), "k").get()), "v");
}

TEST_F(ListenerTest, OnlyUndecodableBodiesTimeOut) {
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  emit(portal_, "(uint32 0,)");
  const auto start = std::chrono::steady_clock::now();
  auto response = std::move(*pending).wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits_.response_limit - 50ms);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), PortalError::PortalTimeout);
}

TEST_F(ListenerTest, ForeignSenderIgnoredPortalDelivered) {
  GDBusConnection* impostor = connect_raw(bus_.address());
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  const auto client = connection_.unique_name();
  ASSERT_TRUE(client);
  // Addressed to the client the bus delivers it whatever the match rules say;
  // broadcast it reaches the client only through its rule.
  emit(impostor, "(uint32 1, {'who': <'impostor'>})", client->c_str());
  emit(impostor, "(uint32 1, {'who': <'impostor'>})");
  emit(portal_, "(uint32 0, {'who': <'portal'>})");
  auto response = std::move(*pending).wait();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->response, 0u);
  EXPECT_EQ(read_str(results_lookup(response->results.get(), "who").get()), "portal");
  close_raw(impostor);
}

// The portal's bus name changes hands after the subscription: the Response
// of whoever owns it when the Response comes is the one delivered.
TEST_F(ListenerTest, ResponseOfTheCurrentOwnerDelivered) {
  enum class Change { Restart, StartedLate, HandedOver };
  for (const Change change : {Change::Restart, Change::StartedLate, Change::HandedOver}) {
    SCOPED_TRACE(static_cast<int>(change));
    if (portal_ == nullptr) {
      portal_ = connect_raw(bus_.address());
      take_portal_name(portal_);
    }
    // Started by the call itself: nobody owns the name at subscription time.
    if (change == Change::StartedLate) release_portal_name(portal_);
    auto pending = watch_request(connection_, PATH, limits_);
    ASSERT_TRUE(pending);
    GDBusConnection* next = connect_raw(bus_.address());
    if (change == Change::Restart) {
      close_raw(std::exchange(portal_, nullptr));  // a new process: a new unique name
      wait_portal_name_free(next);
    } else if (change == Change::HandedOver) {
      release_portal_name(portal_);
    }
    take_portal_name(next);
    emit(next, "(uint32 0, {'who': <'next'>})");
    auto response = std::move(*pending).wait();
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(who(response), "next");
    if (portal_ != nullptr) close_raw(portal_);
    portal_ = next;
  }
}

TEST_F(ListenerTest, NonOwnerNeverDeliveredAcrossOwnerChanges) {
  GDBusConnection* impostor = connect_raw(bus_.address());
  const auto client = connection_.unique_name();
  ASSERT_TRUE(client);
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  // The portal hands its name over but stays on the bus.
  GDBusConnection* next = connect_raw(bus_.address());
  release_portal_name(portal_);
  take_portal_name(next);
  // A forged owner change naming the impostor, addressed to the client.
  const std::string forged = std::string("('") + PORTAL_BUS_NAME + "', '" + g_dbus_connection_get_unique_name(next) +
                             "', '" + g_dbus_connection_get_unique_name(impostor) + "')";
  GVariant* body = parse_variant(forged);
  ASSERT_TRUE(g_dbus_connection_emit_signal(impostor, client->c_str(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged", body, nullptr));
  g_variant_unref(body);
  for (GDBusConnection* other : {impostor, portal_}) {
    const char* text = other == impostor ? "(uint32 1, {'who': <'impostor'>})" : "(uint32 1, {'who': <'former'>})";
    emit(other, text, client->c_str());
    emit(other, text);
  }
  emit(next, "(uint32 0, {'who': <'next'>})");
  auto response = std::move(*pending).wait();
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->response, 0u);
  EXPECT_EQ(who(response), "next");
  close_raw(impostor);
  close_raw(portal_);
  portal_ = next;
}

// A bus that answers nothing: the subscription (owner lookup included) gives
// up within one method-call timeout, not one per call to the daemon.
TEST_F(ListenerTest, SubscriptionKeepsToOneMethodCallTimeout) {
  PortalLimits limits = limits_;
  limits.method_call_timeout = 1500ms;
  limits.subscription_limit = 20s;  // out of the way: the budget decides
  auto connection = open_portal_connection(limits);
  ASSERT_TRUE(connection);
  bus_.pause_daemon();
  const auto start = std::chrono::steady_clock::now();
  auto pending = watch_request(*connection, PATH, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  bus_.resume_daemon();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), PortalError::DbusError);
  EXPECT_GE(took, limits.method_call_timeout - 50ms);
  EXPECT_LT(took, limits.method_call_timeout + 700ms);
  EXPECT_EQ(settled_listener_threads(0), 0u);
  EXPECT_EQ(connection->use_count(), 1);
}

TEST_F(ListenerTest, OtherPathOrMemberNotDelivered) {
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(pending);
  emit(portal_, "(uint32 1, @a{sv} {})", nullptr, "/org/freedesktop/portal/desktop/request/test/t2");
  GVariant* body = parse_variant("(uint32 1, @a{sv} {})");
  g_dbus_connection_emit_signal(portal_, nullptr, PATH, REQUEST_INTERFACE, "Other", body, nullptr);
  g_variant_unref(body);
  auto response = std::move(*pending).wait();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), PortalError::PortalTimeout);
}

TEST_F(ListenerTest, ConnectionFailureEndsWaitAtOnce) {
  PortalLimits limits = limits_;
  limits.response_limit = 300s;
  auto pending = watch_request(connection_, PATH, limits);
  ASSERT_TRUE(pending);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    g_dbus_connection_close_sync(connection_.raw(), nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  auto response = std::move(*pending).wait();
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), PortalError::PortalTimeout);
}

TEST_F(ListenerTest, BusDaemonGoneEndsWaitAtOnce) {
  PortalLimits limits = limits_;
  limits.response_limit = 300s;
  auto pending = watch_request(connection_, PATH, limits);
  ASSERT_TRUE(pending);
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    bus_.kill_daemon();
  });
  const auto start = std::chrono::steady_clock::now();
  auto response = std::move(*pending).wait();
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), PortalError::PortalTimeout);
}

TEST_F(ListenerTest, DropRightAfterWatchJoinsWithinTheCheckInterval) {
  for (int i = 0; i < 3; ++i) {
    auto pending = watch_request(connection_, PATH);  // production limits
    ASSERT_TRUE(pending);
    EXPECT_EQ(connection_.use_count(), 2);
    const auto start = std::chrono::steady_clock::now();
    { auto dropped = std::move(*pending); }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 600ms);
    EXPECT_EQ(settled_listener_threads(0), 0u);
    EXPECT_EQ(connection_.use_count(), 1);
  }
}

TEST_F(ListenerTest, InvalidPathIsDbusError) {
  for (const char* path : {"/org/freedesktop/portal/desktop/request/1-2/t", "no/leading/slash", "/trailing/", ""}) {
    SCOPED_TRACE(path);
    auto pending = watch_request(connection_, path, limits_);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), PortalError::DbusError);
    EXPECT_EQ(settled_listener_threads(0), 0u);
    EXPECT_EQ(connection_.use_count(), 1);
  }
}

// Whether thread `waiter` of this process is blocked joining a request
// listener: a join waits on the futex word that holds the joined thread's
// id, and the value it waits for is that id.
bool joining_a_listener(pid_t waiter) {
  std::ifstream in("/proc/self/task/" + std::to_string(waiter) + "/syscall");
  std::string number, address, op, value;
  if (!(in >> number >> address >> op >> value) || value.rfind("0x", 0) != 0) return false;
  const long waited_for = std::stol(value, nullptr, 16);
  bool found = false;
  quorvi::for_each_thread_named(REQUEST_LISTENER_THREAD_NAME, [&](int tid) { found = found || tid == waited_for; });
  return found;
}

TEST_F(ListenerTest, UnconfirmedSubscriptionIsDbusErrorAndLeavesNothing) {
  // The bus is held, so no subscription can meet the limit, however late
  // this thread gets to its check. It is let go once this thread has given
  // up and joins the listener: the late listener still finishes its
  // subscription, sees the stop flag and ends before its first wait.
  PortalLimits limits = limits_;
  limits.subscription_limit = 0ms;
  // The listener's calls outlast the hold, so its subscription waits for
  // the bus rather than failing by itself; a wait for the report that
  // ignored the limit would then see it confirmed.
  limits.method_call_timeout = 30s;
  {
    auto opened = open_portal_connection(limits);
    ASSERT_TRUE(opened);
    connection_ = std::move(*opened);
  }
  const pid_t caller = ::gettid();
  bus_.pause_daemon();
  std::atomic<bool> seen_joining{false};
  std::thread releaser([&] {
    // Bounded, well inside the call limit: the bus is let go in any case.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!seen_joining && std::chrono::steady_clock::now() < until) {
      if (joining_a_listener(caller)) seen_joining = true;
      else std::this_thread::sleep_for(1ms);
    }
    bus_.resume_daemon();
  });
  auto pending = watch_request(connection_, PATH, limits);
  releaser.join();
  EXPECT_TRUE(seen_joining) << "never saw the caller join the listener while the bus was held";
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), PortalError::DbusError);
  EXPECT_EQ(settled_listener_threads(0), 0u);
  EXPECT_EQ(connection_.use_count(), 1);
  // The connection still serves the next request.
  auto next = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(next);
  emit(portal_, "(uint32 0, @a{sv} {})");
  EXPECT_TRUE(std::move(*next).wait());
}

TEST_F(ListenerTest, SubscriptionOnClosedConnectionIsDbusError) {
  g_dbus_connection_close_sync(connection_.raw(), nullptr, nullptr);
  auto pending = watch_request(connection_, PATH, limits_);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), PortalError::DbusError);
  EXPECT_EQ(settled_listener_threads(0), 0u);
}

TEST_F(ListenerTest, RuleIsWithdrawnWhenTheListenerEnds) {
  // With the first listener's rule gone, a broadcast Response reaches the
  // client only if a later listener registered its own.
  { auto first = watch_request(connection_, PATH, limits_); ASSERT_TRUE(first); }
  auto second = watch_request(connection_, PATH, limits_);
  ASSERT_TRUE(second);
  emit(portal_, "(uint32 0, @a{sv} {})");
  EXPECT_TRUE(std::move(*second).wait());
  // RemoveMatch is sent without waiting; the daemon gets to it shortly.
  std::optional<guint32> rules;
  for (int i = 0; i < 100; ++i) {
    GVariant* stats = g_dbus_connection_call_sync(
        bus_.observer(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", connection_.unique_name()->c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (stats == nullptr) GTEST_SKIP() << "bus daemon built without statistics";
    guint32 count = 0;
    GVariant* dict = g_variant_get_child_value(stats, 0);
    if (g_variant_lookup(dict, "MatchRules", "u", &count)) rules = count;
    g_variant_unref(dict);
    g_variant_unref(stats);
    if (rules == 0u) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rules, 0u);
}

}  // namespace
}  // namespace quorvi::portal
