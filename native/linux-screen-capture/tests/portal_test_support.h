// Test support for the portal client: a private dbus-daemon per fixture, the
// portal service of our own on it, what the service recorded, and counts of
// the threads and bus connections a test may leave behind.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvi/fd_count.h"
#include "quorvi/task_count.h"

namespace quorvi_test {

// A dbus-daemon of our own in a fresh 0700 runtime directory. While it
// lives, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of this process name it.
class PrivateBus {
 public:
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  // Ends the daemon at once, as when the session ends under its clients.
  void kill_daemon();
  // Stops and continues the daemon: while stopped it answers nothing, as a
  // bus too busy to serve its clients.
  void pause_daemon();
  void resume_daemon();

  // Unique names on the bus, the observer's own left out.
  std::vector<std::string> unique_names() const;
  // Waits (bounded) until exactly `count` unique names other than the
  // observer's are on the bus; returns the last count seen.
  std::size_t wait_for_unique_names(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) const;
  // Waits (bounded) until no connection of this process other than the
  // observer is on the bus; returns how many are left.
  std::size_t wait_until_no_own_connections(std::chrono::milliseconds limit = std::chrono::seconds(3)) const;
  // A connection of the test's own (not a portal connection); owned by the bus.
  GDBusConnection* observer() const { return observer_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  GDBusConnection* observer_ = nullptr;
  std::optional<std::string> saved_address_;
  std::optional<std::string> saved_runtime_;
};

struct Option {
  std::string type;   // D-Bus type of the value inside the variant
  std::string value;  // the value as JSON text: "\"abc\"", "3", "false"
};

struct Record {
  std::string step;
  std::map<std::string, std::string> fields;  // member, path, sender, app_id, parent_window, ...
  std::map<std::string, Option> options;
  const std::string& field(const std::string& name) const;
};

// The portal service of our own, started on `bus` with `args`, stopped
// (SIGTERM, reaped) on destruction.
class PortalService {
 public:
  PortalService(const PrivateBus& bus, std::vector<std::string> args);
  PortalService(const PortalService&) = delete;
  PortalService& operator=(const PortalService&) = delete;
  ~PortalService();

  std::vector<Record> records() const;
  std::vector<Record> records(const std::string& step) const;
  // Exit status once it has ended by itself (for --vanish); waits at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  std::string record_path_;
  pid_t pid_ = -1;
};

using quorvi::count_threads;
// What this process's descriptors point at, for failure messages.
std::string fd_targets();
// The kernel names of this process's threads, for failure messages.
std::string thread_names();
// Threads whose kernel name is the request listener's (first 15 bytes).
inline std::size_t count_listener_threads() {
  return quorvi::count_threads_named("quorvi-linux-screen-capture-req");
}
inline std::size_t settled_listener_threads(std::size_t expected) {
  return quorvi::settled_count(expected, count_listener_threads);
}

// GVariant text to a value (type given or inferred); fails the test on a parse error.
GVariant* parse_variant(const std::string& text, const char* type = nullptr);

}  // namespace quorvi_test
