// The ScreenCast handshake, the property reads, the app registration, the
// PipeWire remote and closing a session, against the portal service of our
// own on a private bus daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <fcntl.h>
#include <thread>

#include "portal/connection.h"
#include "portal/handshake.h"
#include "portal/session.h"
#include "portal_test_support.h"
#include "quorvi/fd_count.h"

namespace quorvi::portal {
namespace {

using namespace std::chrono_literals;
using quorvi_test::count_listener_threads;
using quorvi_test::settled_listener_threads;
using quorvi_test::count_threads;
using quorvi_test::PortalService;
using quorvi_test::PrivateBus;
using quorvi_test::Option;
using quorvi_test::Record;

PortalLimits short_limits() {
  PortalLimits limits;
  limits.method_call_timeout = 1500ms;
  limits.response_limit = 1500ms;
  return limits;
}

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(DESKTOP_ENTRY_ID_VAR);
    // The D-Bus client's own worker thread starts with the first connection
    // and stays; start it before any thread count is taken.
    (void)open_portal_connection();
    baseline_threads_ = count_threads();
  }
  void TearDown() override { unsetenv(DESKTOP_ENTRY_ID_VAR); }

  void expect_nothing_left() {
    EXPECT_EQ(settled_listener_threads(0), 0u);
    EXPECT_LE(quorvi::settled_count(baseline_threads_, count_threads), baseline_threads_)
        << quorvi_test::thread_names();
    EXPECT_EQ(bus_.wait_until_no_own_connections(), 0u);
  }

  PrivateBus bus_;
  std::size_t baseline_threads_ = 0;
};

const std::regex TOKEN_FORM(R"(([a-z_]+)_[0-9a-f]+_[1-9a-f][0-9a-f]*)");

std::string json_string(const std::string& text) { return "\"" + text + "\""; }

std::string token_prefix(const Record& r, const std::string& key) {
  const auto it = r.options.find(key);
  if (it == r.options.end() || it->second.type != "s") return {};
  const std::string token = it->second.value.substr(1, it->second.value.size() - 2);
  std::smatch m;
  return std::regex_match(token, m, TOKEN_FORM) ? m[1].str() : "";
}

TEST_F(HandshakeTest, EndToEndWithTheOptionsTheServiceReceived) {
  PortalService service(bus_, {"--stream", "57:type=1:size=1920x1080:position=0,0:mapping=m-57", "--stream",
                               "58:type=2:size=800x600:position=10,-20"});
  auto picked = open_session_and_pick();
  ASSERT_TRUE(picked) << picked.error().display();
  ASSERT_EQ(picked->streams.size(), 2u);
  EXPECT_EQ(picked->streams[0], (StreamInfo{57, "m-57", 1, {1920, 1080}, {0, 0}}));
  EXPECT_EQ(picked->streams[1], (StreamInfo{58, std::nullopt, 2, {800, 600}, {10, -20}}));
  EXPECT_EQ(settled_listener_threads(0), 0u);

  const auto steps = service.records();
  std::vector<std::string> order;
  for (const auto& r : steps) order.push_back(r.step);
  EXPECT_EQ(order, (std::vector<std::string>{"version", "cursor-modes", "create", "select", "start"}));
  // Three connections: one per property read, one for the session.
  EXPECT_NE(steps[0].field("sender"), steps[1].field("sender"));
  EXPECT_NE(steps[1].field("sender"), steps[2].field("sender"));
  const std::string sender = steps[2].field("sender");
  EXPECT_EQ(steps[3].field("sender"), sender);
  EXPECT_EQ(steps[4].field("sender"), sender);

  const Record& create = steps[2];
  EXPECT_EQ(create.options.size(), 2u);
  EXPECT_EQ(token_prefix(create, "handle_token"), "quorvi_sc_create");
  EXPECT_EQ(token_prefix(create, "session_handle_token"), "quorvi_sc_session");
  const std::string session_token = create.options.at("session_handle_token").value;
  EXPECT_EQ(json_string(picked->session.session_handle().substr(picked->session.session_handle().rfind('/') + 1)),
            session_token);
  EXPECT_EQ(picked->session.session_handle(), session_path(sender, session_token.substr(1, session_token.size() - 2)));

  const Record& select = steps[3];
  EXPECT_EQ(select.field("session_handle"), picked->session.session_handle());
  EXPECT_EQ(select.options.size(), 4u);
  EXPECT_EQ(token_prefix(select, "handle_token"), "quorvi_sc_select");
  EXPECT_EQ(select.options.at("types").type, "u");
  EXPECT_EQ(select.options.at("types").value, "3");
  EXPECT_EQ(select.options.at("multiple").type, "b");
  EXPECT_EQ(select.options.at("multiple").value, "false");
  EXPECT_EQ(select.options.at("cursor_mode").type, "u");
  EXPECT_EQ(select.options.at("cursor_mode").value, "1");

  const Record& start = steps[4];
  EXPECT_EQ(start.field("session_handle"), picked->session.session_handle());
  EXPECT_EQ(start.field("signature"), "osa{sv}");
  EXPECT_EQ(start.field("parent_window"), "");
  EXPECT_EQ(start.options.size(), 1u);
  EXPECT_EQ(token_prefix(start, "handle_token"), "quorvi_sc_start");

  // Tokens of one handshake carry increasing sequence numbers.
  auto seq = [](const Option& o) { return std::stoull(o.value.substr(o.value.rfind('_') + 1), nullptr, 16); };
  const auto s1 = seq(create.options.at("handle_token"));
  EXPECT_EQ(seq(create.options.at("session_handle_token")), s1 + 1);
  EXPECT_EQ(seq(select.options.at("handle_token")), s1 + 2);
  EXPECT_EQ(seq(start.options.at("handle_token")), s1 + 3);

  std::move(picked->session).close();
  const auto closes = service.records("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].field("path"), session_path(sender, session_token.substr(1, session_token.size() - 2)));
  EXPECT_EQ(closes[0].field("sender"), sender);
  expect_nothing_left();
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<PortalError> expected;  // nothing: the handshake succeeds
  const char* last_step;                // the last call the service saw
};

TEST_F(HandshakeTest, EveryOutcomeMapsToItsErrorAndLeavesNothing) {
  const std::vector<FailureCase> cases = {
      {"version 3", {"--version", "3"}, PortalError::portal_too_old(3), "version"},
      {"version signed", {"--version", "int32 4"}, PortalError::InvalidReply, "version"},
      {"version in an extra variant", {"--version", "<uint32 4>"}, std::nullopt, "start"},
      {"version string", {"--version", "'4'"}, PortalError::InvalidReply, "version"},
      {"version read fails", {"--error", "version"}, PortalError::DbusError, "version"},
      {"cursor modes 6", {"--cursor-modes", "6"}, PortalError::CursorModeUnavailable, "cursor-modes"},
      {"cursor modes unreadable", {"--error", "cursor-modes"}, PortalError::CursorModeUnavailable, "cursor-modes"},
      {"cursor modes signed", {"--cursor-modes", "int32 7"}, PortalError::CursorModeUnavailable, "cursor-modes"},
      {"create fails", {"--error", "create"}, PortalError::SendFailed, "create"},
      {"create reply late", {"--reply-delay", "create=2500"}, PortalError::SendFailed, "create"},
      {"create wrong request path", {"--wrong-request-path", "create"}, PortalError::InvalidReply, "create"},
      {"create cancelled", {"--response", "create=2"}, PortalError::Cancelled, "create"},
      {"create response early", {"--early-response", "create"}, std::nullopt, "start"},
      {"create response late", {"--response-delay", "create=2500"}, PortalError::PortalTimeout, "create"},
      {"session handle missing", {"--drop-result", "create=session_handle"}, PortalError::InvalidReply, "create"},
      {"session handle object path",
       {"--results", "create={'session_handle': <objectpath '@SESSION@'>}"},
       PortalError::InvalidReply,
       "create"},
      {"session handle in an extra variant",
       {"--results", "create={'session_handle': <<'@SESSION@'>>}"},
       std::nullopt,
       "start"},
      {"session handle not predicted",
       {"--results", "create={'session_handle': <'/org/freedesktop/portal/desktop/session/x/y'>}"},
       PortalError::InvalidReply,
       "create"},
      {"session handle not a path", {"--results", "create={'session_handle': <'@SESSION@ x'>}"},
       PortalError::InvalidReply, "create"},
      {"select fails", {"--error", "select"}, PortalError::SendFailed, "select"},
      {"select wrong request path", {"--wrong-request-path", "select"}, PortalError::InvalidReply, "select"},
      {"select cancelled", {"--response", "select=1"}, PortalError::Cancelled, "select"},
      {"select cursor mode 2", {"--results", "select={'cursor_mode': <uint32 2>}"},
       PortalError::CursorModeUnavailable, "select"},
      {"select cursor mode uint64 1", {"--results", "select={'cursor_mode': <uint64 1>}"}, std::nullopt, "start"},
      {"select bad body first", {"--bad-response", "select"}, std::nullopt, "start"},
      {"select portal vanishes", {"--vanish", "select"}, PortalError::SendFailed, "select"},
      {"start fails", {"--error", "start"}, PortalError::SendFailed, "start"},
      {"start wrong request path", {"--wrong-request-path", "start"}, PortalError::InvalidReply, "start"},
      {"start cancelled by the user", {"--response", "start=1"}, PortalError::Cancelled, "start"},
      {"start cursor mode 0", {"--results", "start={'cursor_mode': <uint32 0>}"},
       PortalError::CursorModeUnavailable, "start"},
      {"start without streams", {"--drop-result", "start=streams"}, PortalError::NoStreams, "start"},
      {"start with no stream", {"--results", "start={'streams': <@a(ua{sv}) []>}"}, PortalError::NoStreams, "start"},
      {"start with no usable stream", {"--results", "start={'streams': <[('x', @a{sv} {})]>}"},
       PortalError::NoStreams, "start"},
      {"start no response", {"--no-response", "start"}, PortalError::PortalTimeout, "start"},
      {"start foreign response first", {"--foreign-response", "start"}, std::nullopt, "start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> sender;
    {
      PortalService service(bus_, c.args);
      auto picked = open_session_and_pick(short_limits());
      if (c.expected) {
        ASSERT_FALSE(picked) << "succeeded";
        EXPECT_EQ(picked.error(), *c.expected) << picked.error().display();
      } else {
        ASSERT_TRUE(picked) << picked.error().display();
        EXPECT_FALSE(picked->streams.empty());
      }
      const auto records = service.records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().step, c.last_step);
      // The handshake never closes a session it gives up.
      EXPECT_TRUE(service.records("close").empty());
    }
    expect_nothing_left();
  }
}

TEST_F(HandshakeTest, TwoHandshakesAtOnceUseDistinctTokens) {
  PortalService service(bus_, {});
  auto other = std::async(std::launch::async, [] { return open_session_and_pick(); });
  auto mine = open_session_and_pick();
  auto theirs = other.get();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  EXPECT_NE(mine->session.session_handle(), theirs->session.session_handle());
  std::set<std::string> tokens;
  for (const auto& r : service.records()) {
    for (const auto& [key, option] : r.options) {
      if (key.ends_with("token")) tokens.insert(option.value);
    }
  }
  EXPECT_EQ(tokens.size(), 8u);
}

TEST_F(HandshakeTest, DesktopEntryIdRegisteredOnEveryConnection) {
  PortalService service(bus_, {});
  setenv(DESKTOP_ENTRY_ID_VAR, "  Capture_Tool-2.desktop ", 1);
  auto picked = open_session_and_pick();
  ASSERT_TRUE(picked);
  const auto records = service.records();
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.step);
  EXPECT_EQ(order, (std::vector<std::string>{"register", "version", "register", "cursor-modes", "register", "create",
                                             "select", "start"}));
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].step != "register") continue;
    EXPECT_EQ(records[i].field("app_id"), "Capture_Tool-2");
    EXPECT_EQ(records[i].field("signature"), "sa{sv}");
    EXPECT_TRUE(records[i].options.empty());
    // Registered first on its connection.
    EXPECT_EQ(records[i].field("sender"), records[i + 1].field("sender"));
  }
}

TEST_F(HandshakeTest, InvalidDesktopEntryIdRegistersNothing) {
  PortalService service(bus_, {});
  for (const char* id : {".desktop", ".hidden", "two words", "caf\u00e9", ""}) {
    setenv(DESKTOP_ENTRY_ID_VAR, id, 1);
    EXPECT_EQ(read_portal_version(), 4u);
  }
  setenv(DESKTOP_ENTRY_ID_VAR, "\xff\xfe", 1);  // not UTF-8
  EXPECT_EQ(read_portal_version(), 4u);
  EXPECT_TRUE(service.records("register").empty());
  EXPECT_EQ(service.records("version").size(), 6u);
}

TEST_F(HandshakeTest, RegistryRefusalIsIgnored) {
  PortalService service(bus_, {"--no-registry", "--cursor-modes", "3"});
  setenv(DESKTOP_ENTRY_ID_VAR, "org.example.App", 1);
  EXPECT_EQ(read_portal_version(), 4u);
  EXPECT_EQ(read_available_cursor_modes(), 3u);
  const auto records = service.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].field("member"), "Register");  // refused, then the read goes on
  EXPECT_EQ(records[1].step, "version");
}

TEST_F(HandshakeTest, NoPortalOnTheBus) {
  EXPECT_EQ(read_portal_version(short_limits()).error(), PortalError::DbusError);
  EXPECT_EQ(read_available_cursor_modes(short_limits()).error(), PortalError::DbusError);
  EXPECT_EQ(open_session_and_pick(short_limits()).error(), PortalError::DbusError);
  expect_nothing_left();
}

TEST_F(HandshakeTest, NoSessionBusIsDbusErrorWithoutRegister) {
  PortalService service(bus_, {});
  setenv(DESKTOP_ENTRY_ID_VAR, "org.example.App", 1);
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A runtime directory without a bus socket.
  const std::string empty_runtime = bus_.dir() + "/empty";
  ASSERT_EQ(::mkdir(empty_runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", empty_runtime.c_str(), 1);
  EXPECT_EQ(read_portal_version().error(), PortalError::DbusError);
  EXPECT_EQ(read_available_cursor_modes().error(), PortalError::DbusError);
  EXPECT_EQ(open_session_and_pick().error(), PortalError::DbusError);
  EXPECT_EQ(open_portal_connection().error(), PortalError::DbusError);
  // An unusable address is no bus either.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + empty_runtime + "/none").c_str(), 1);
  EXPECT_EQ(read_portal_version().error(), PortalError::DbusError);
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  EXPECT_TRUE(service.records().empty());
  // The user bus socket in the runtime directory is found without the variable.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(read_portal_version(), 4u);
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_EQ(service.records("register").size(), 1u);
}

// The descriptor count once it reaches `expected` or stops changing: the
// D-Bus client's worker thread may hold a descriptor of its own for a moment
// after a call returns. A leak stays and is still seen.
std::size_t settled_fd_count(std::size_t expected) {
  return quorvi::settled_count(expected, quorvi::count_open_fds);
}

// The descriptor count once it has not changed for 100 ms.
std::size_t stable_fd_count() {
  std::size_t n = count_open_fds();
  for (int same = 0, i = 0; same < 10 && i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = count_open_fds();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// A listening socket standing in for the PipeWire daemon's.
class FakePipeWireSocket {
 public:
  explicit FakePipeWireSocket(const std::string& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }
  // The peer's end of the next connection, or invalid.
  UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::string path_;
  UniqueFd fd_;
};

TEST_F(HandshakeTest, PipeWireRemoteIsASocketToTheDaemon) {
  const std::string socket_path = bus_.dir() + "/pipewire-0";
  FakePipeWireSocket daemon(socket_path);
  PortalService service(bus_, {"--pipewire-socket", socket_path});
  auto picked = open_session_and_pick();
  ASSERT_TRUE(picked);
  // GLib opens some descriptors of its own on first use; count from the second call.
  ASSERT_TRUE(open_pipewire_remote(picked->session));
  daemon.accept();
  const std::size_t fds_before = stable_fd_count();
  {
    auto remote = open_pipewire_remote(picked->session);
    ASSERT_TRUE(remote) << remote.error().display();
    EXPECT_EQ(settled_fd_count(fds_before + 1), fds_before + 1);
    EXPECT_TRUE(::fcntl(remote->get(), F_GETFD) & FD_CLOEXEC);
    UniqueFd peer = daemon.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(::write(remote->get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(peer.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
  EXPECT_EQ(settled_fd_count(fds_before), fds_before);
  const auto remotes = service.records("remote");
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].field("session_handle"), picked->session.session_handle());
  EXPECT_EQ(remotes[0].field("signature"), "oa{sv}");
  EXPECT_TRUE(remotes[0].options.empty());
  std::move(picked->session).close();
  expect_nothing_left();
}

TEST_F(HandshakeTest, PipeWireRemoteFailures) {
  const std::string socket_path = bus_.dir() + "/pipewire-0";
  FakePipeWireSocket daemon(socket_path);
  {
    // GLib opens some descriptors of its own on first use.
    PortalService service(bus_, {"--pipewire-socket", socket_path});
    auto picked = open_session_and_pick();
    ASSERT_TRUE(picked);
    ASSERT_TRUE(open_pipewire_remote(picked->session));
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"error reply", {"--error", "remote"}},
      {"string reply", {"--remote-reply", "string"}},
      {"two descriptors", {"--remote-reply", "two-fds"}},
      {"handle without descriptor", {"--remote-reply", "no-fd"}},
      {"no PipeWire socket", {"--pipewire-socket", bus_.dir() + "/absent"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> full = args;
    if (full[0] != "--pipewire-socket") full.insert(full.end(), {"--pipewire-socket", socket_path});
    PortalService service(bus_, full);
    auto picked = open_session_and_pick();
    ASSERT_TRUE(picked);
    const std::size_t fds_before = stable_fd_count();
    auto remote = open_pipewire_remote(picked->session);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), PortalError::SendFailed);
    EXPECT_EQ(settled_fd_count(fds_before), fds_before) << quorvi_test::fd_targets();
    // The session is still open and still closes.
    std::move(picked->session).close();
    EXPECT_EQ(service.records("close").size(), 1u);
  }
  expect_nothing_left();
}

TEST_F(HandshakeTest, SessionHandleNotAPath) {
  PortalService service(bus_, {});
  auto connection = open_portal_connection();
  ASSERT_TRUE(connection);
  LiveSession session("not an object path", *connection);
  connection = fail(PortalError(PortalError::DbusError));
  EXPECT_EQ(open_pipewire_remote(session).error(), PortalError::InvalidReply);
  std::move(session).close();
  EXPECT_TRUE(service.records("remote").empty());
  EXPECT_TRUE(service.records("close").empty());
  expect_nothing_left();
}

TEST_F(HandshakeTest, DroppedSessionSendsNoClose) {
  PortalService service(bus_, {});
  {
    auto picked = open_session_and_pick();
    ASSERT_TRUE(picked);
  }
  expect_nothing_left();
  EXPECT_TRUE(service.records("close").empty());
}

TEST_F(HandshakeTest, CloseErrorsAreIgnored) {
  PortalService service(bus_, {"--error", "close"});
  auto picked = open_session_and_pick();
  ASSERT_TRUE(picked);
  std::move(picked->session).close();
  EXPECT_EQ(service.records("close").size(), 1u);
  expect_nothing_left();
}

TEST(PortalServiceProgram, ExitsWhenItsBusGoesAway) {
  PrivateBus bus;
  PortalService service(bus, {});
  bus.kill_daemon();
  EXPECT_EQ(service.wait_exit(5s), 0);
}

// A ScreenCast call straight from `c` with `options` (GVariant text): the
// returned request path, or the D-Bus error name.
std::pair<std::string, std::string> call_screencast(GDBusConnection* c, const char* method,
                                                    const std::string& session, const std::string& options) {
  GVariant* opts = quorvi_test::parse_variant(options, "a{sv}");
  GVariant* args = std::strcmp(method, "CreateSession") == 0 ? g_variant_new("(@a{sv})", opts)
                   : std::strcmp(method, "Start") == 0
                       ? g_variant_new("(os@a{sv})", session.c_str(), "", opts)
                       : g_variant_new("(o@a{sv})", session.c_str(), opts);
  g_variant_unref(opts);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, SCREENCAST_INTERFACE, method,
                                                args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (reply == nullptr) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::pair<std::string, std::string> out{"", name != nullptr ? name : error->message};
    g_free(name);
    g_error_free(error);
    return out;
  }
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::pair<std::string, std::string> out{path, ""};
  g_variant_unref(reply);
  return out;
}

// A token that cannot be an object-path element is refused with the real
// portal's error, and the service goes on serving.
TEST(PortalServiceProgram, RefusesTokensThatAreNoPathElement) {
  PrivateBus bus;
  PortalService service(bus, {});
  GDBusConnection* c = bus.observer();
  const std::string session = session_path(g_dbus_connection_get_unique_name(c), "good_session");
  const auto created =
      call_screencast(c, "CreateSession", "", "{'handle_token': <'good'>, 'session_handle_token': <'good_session'>}");
  ASSERT_EQ(created.second, "");

  struct Case {
    const char* method;
    const char* key;
  };
  for (const Case where : {Case{"CreateSession", "handle_token"}, Case{"CreateSession", "session_handle_token"},
                           Case{"SelectSources", "handle_token"}, Case{"Start", "handle_token"}}) {
    for (const char* token : {"", "a-b", "a/b", "a.b", "caf\u00e9", "a b"}) {
      SCOPED_TRACE(std::string(where.method) + " " + where.key + "='" + token + "'");
      const std::string options = std::string("{'") + where.key + "': <'" + token + "'>}";
      const auto answer = call_screencast(c, where.method, session, options);
      EXPECT_EQ(answer.first, "");
      EXPECT_EQ(answer.second, "org.freedesktop.portal.Error.InvalidArgument");
    }
  }
  EXPECT_EQ(service.wait_exit(0ms), std::nullopt);
  const auto select = call_screencast(c, "SelectSources", session, "{'handle_token': <'quorvi_sc_select_1_2'>}");
  EXPECT_EQ(select.first, request_path(g_dbus_connection_get_unique_name(c), "quorvi_sc_select_1_2"));
  EXPECT_EQ(select.second, "");
}

}  // namespace
}  // namespace quorvi::portal
