// The bottom layer of the portal client: the error type of the whole module,
// the time limits, session-bus connections of our own, the host registry
// announcement, the two ScreenCast property reads and the readers of portal
// results values. Every operation blocks its calling thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <iosfwd>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "portal/glib_ptr.h"
#include "quorvi/result.h"

namespace quorvi::portal {

inline constexpr const char* PORTAL_BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_OBJECT_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SCREENCAST_INTERFACE = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
inline constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
inline constexpr const char* REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";
inline constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* DESKTOP_ENTRY_ID_VAR = "QUORVI_LINUX_DESKTOP_ENTRY_ID";

class PortalError {
 public:
  enum class Kind : std::uint8_t {
    DbusError,
    PortalTimeout,
    InvalidReply,
    SendFailed,
    Cancelled,
    CursorModeUnavailable,
    PortalTooOld,
    NoStreams,
  };

  constexpr PortalError(Kind kind) : kind_(kind) {}  // NOLINT: used as PortalError::DbusError
  static constexpr PortalError portal_too_old(std::uint32_t version) { return PortalError(Kind::PortalTooOld, version); }

  static constexpr Kind DbusError = Kind::DbusError;
  static constexpr Kind PortalTimeout = Kind::PortalTimeout;
  static constexpr Kind InvalidReply = Kind::InvalidReply;
  static constexpr Kind SendFailed = Kind::SendFailed;
  static constexpr Kind Cancelled = Kind::Cancelled;
  static constexpr Kind CursorModeUnavailable = Kind::CursorModeUnavailable;
  static constexpr Kind NoStreams = Kind::NoStreams;

  constexpr Kind kind() const { return kind_; }
  // The version a PortalTooOld carries; 0 for every other kind.
  constexpr std::uint32_t version() const { return version_; }
  std::string display() const;

  friend constexpr bool operator==(const PortalError&, const PortalError&) = default;

 private:
  constexpr PortalError(Kind kind, std::uint32_t version) : kind_(kind), version_(version) {}
  Kind kind_;
  std::uint32_t version_ = 0;
};

// For test failure messages.
void PrintTo(const PortalError& error, std::ostream* out);

// The limits of a portal conversation. Production code uses the defaults;
// tests shorten them to reach the time-outs quickly.
struct PortalLimits {
  // Every method call on a portal connection, whole seconds.
  std::chrono::milliseconds method_call_timeout{std::chrono::seconds(30)};
  // How long watch_request waits for the listener's subscription report.
  std::chrono::milliseconds subscription_limit{std::chrono::seconds(5)};
  // How often a listener looks at its stop flag.
  std::chrono::milliseconds stop_check_interval{200};
  // How long a request waits for the portal's Response.
  std::chrono::milliseconds response_limit{std::chrono::seconds(300)};
};

inline constexpr std::size_t RESPONSE_STREAM_CAPACITY = 8;

// A shared handle to one private session-bus connection. Copies share it;
// the last copy to go closes the connection.
class PortalConnection {
 public:
  PortalConnection() = default;

  // Borrowed for as long as this handle (or a copy) lives.
  GDBusConnection* raw() const;
  int call_timeout_ms() const;
  // The unique name the bus gave the connection, if it has one.
  std::optional<std::string> unique_name() const;
  explicit operator bool() const { return core_ != nullptr; }
  long use_count() const { return core_.use_count(); }

  struct Core;

 private:
  friend Result<PortalConnection, PortalError> open_portal_connection(const PortalLimits&);
  explicit PortalConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Destination, object and interface of the calls of one conversation step,
// checked once so that no call is ever made with a malformed name.
struct PortalProxy {
  PortalConnection connection;
  std::string destination;
  std::string object_path;
  std::string interface_name;

  // Calls `method` and waits at most the connection's method-call timeout.
  // `parameters` may be floating; `reply_type` may be null.
  Result<Variant, std::string> call(const char* method, GVariant* parameters, const char* reply_type) const;
};

Result<PortalProxy, PortalError> make_proxy(const PortalConnection& connection, std::string destination,
                                            std::string object_path, std::string interface_name);

// Opens a private session-bus connection with the method-call timeout of
// `limits` and announces the desktop entry id on it before anything else.
Result<PortalConnection, PortalError> open_portal_connection(const PortalLimits& limits = PortalLimits{});

// The id to register for a raw QUORVI_LINUX_DESKTOP_ENTRY_ID value, or
// nothing when the value must not be registered.
std::optional<std::string> desktop_entry_id_from(std::string_view raw);

// Announces the desktop entry id on `connection`; never fails.
void register_portal_app_id(const PortalConnection& connection);

Result<std::uint32_t, PortalError> read_portal_version(const PortalLimits& limits = PortalLimits{});
Result<std::uint32_t, PortalError> read_available_cursor_modes(const PortalLimits& limits = PortalLimits{});

// Takes one variant level off `value` when it is a variant. Borrowed in,
// new reference out.
Variant unwrap_variant_once(GVariant* value);

// The text of a results value that is a string, bare or inside one extra
// variant; nothing for any other type (an object path included).
std::optional<std::string> read_str(GVariant* value);

// The value of `key` in an a{sv} results map (its own variant taken off),
// by exact comparison; empty when absent.
Variant results_lookup(GVariant* results, const char* key);

}  // namespace quorvi::portal
