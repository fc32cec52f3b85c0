/*
 * Gives D-Bus portal tests child processes of their own: a private dbus-daemon, and a portal
 * service that connects to it and records to a JSON-lines file. Both start through spawn() and
 * report readiness as one line on a pipe, which their constructors await for up to ten seconds. A
 * PrivateBus has to exist before its PortalService and outlive it, since it supplies the address
 * and the directory holding the record file, and deletes that directory at the end. The remaining
 * helpers poll the daemon through the observer connection, parse the record file, and describe
 * descriptors and threads for failure messages.
 */
#include "portal_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "quorvi/task_count.h"

// Handed to execve, so a child started after PrivateBus has changed the environment sees the
// private bus address and runtime directory.
extern char** environ;

namespace quorvi_test {

namespace {

// Keeps "unset" apart from "set to an empty string", so restore_env() can remove a variable that
// was not there before. The value is copied because a later setenv may invalidate getenv's
// pointer.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Reads one line from `fd` within `limit`; empty on time-out or end.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // One deadline covers the whole line; a writer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    // Reads single bytes so nothing after the newline is consumed. At end of file a partly read
    // line is dropped, not returned.
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Starts `argv` with `stdout_fd` as its stdout and `extra_fd` as descriptor
// `extra_fd_target` (-1: not given). The child is tied to this process: it
// gets SIGKILL when the test process dies, so a crashed test leaves no
// daemon behind holding ctest's output open. It runs in a session of its
// own: a test holds the daemon with SIGSTOP, and in the test's process group
// the kernel would send it SIGHUP and SIGCONT whenever that group is
// orphaned (the shell that started the run exits), ending the hold early.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, int extra_fd_target, int extra_fd,
            bool quiet_stderr = false) {
  // Built before the fork because allocating memory is not async-signal-safe. The pointers borrow
  // from `argv`, and execve needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
    if (quiet_stderr) ::dup2(null_fd, STDERR_FILENO);
    // Comes after the stdout and stderr copies: if `null_fd` happens to have the target number, it
    // is overwritten here only once it is no longer needed.
    if (extra_fd >= 0 && extra_fd != extra_fd_target) ::dup2(extra_fd, extra_fd_target);  // the copy is inherited
    // dup2 onto the same number does nothing and would leave close-on-exec set. If the pipe's
    // write end is already 3 and the target is 3, the flag has to be cleared by hand.
    if (extra_fd >= 0 && extra_fd == extra_fd_target) ::fcntl(extra_fd, F_SETFD, 0);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // A failed exec is not reported here. The child exits with 127, its pipe end closes, and the
  // caller's read_line() returns empty.
  return pid;
}

// Waits without a time limit for the child to end. The guard matters beyond skipping work:
// kill(-1, ...) would signal every process this user may signal.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Works depth first, since rmdir only removes empty directories. A symbolic link is unlinked, not
// followed.
void remove_tree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string child = path + "/" + entry->d_name;
      if (entry->d_type == DT_DIR) {
        remove_tree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  ::rmdir(path.c_str());
}

}  // namespace

PrivateBus::PrivateBus() {
  char templ[] = "/tmp/quorvi-portal-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The configuration shared with the test stack: no service folder, so
  // nothing installed on the machine is ever activated on this bus.
  pid_ = spawn({"/usr/bin/dbus-daemon", std::string("--config-file=") + QUORVI_PRIVATE_BUS_CONFIG,
                "--address=unix:path=" + dir_ + "/bus", "--nofork", "--nopidfile", "--print-address=3"},
               -1, 3, pipe_fds[1], true);
  ::close(pipe_fds[1]);
  // Our copy of the write end is closed before this read, so a daemon that dies early gives end of
  // file at once instead of using up the ten seconds.
  address_ = read_line(pipe_fds[0], std::chrono::seconds(10));
  ::close(pipe_fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");

  // Saved and replaced only once the daemon has answered, so a failure before this point leaves
  // the environment untouched.
  saved_address_ = get_env("DBUS_SESSION_BUS_ADDRESS");
  saved_runtime_ = get_env("XDG_RUNTIME_DIR");
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

  // A separate connection, not the shared one g_bus_get would return, so closing it does not
  // affect code that uses the shared one.
  observer_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (observer_ == nullptr) throw std::runtime_error("cannot connect to the private bus");
  // With exit-on-close set, GDBus would raise SIGTERM in the test process as soon as kill_daemon()
  // drops this connection.
  g_dbus_connection_set_exit_on_close(observer_, FALSE);
}

PrivateBus::~PrivateBus() {
  resume_daemon();  // a stopped daemon would never take its SIGTERM
  if (observer_ != nullptr) {
    g_dbus_connection_close_sync(observer_, nullptr, nullptr);
    g_object_unref(observer_);
  }
  stop(pid_);
  restore_env("DBUS_SESSION_BUS_ADDRESS", saved_address_);
  restore_env("XDG_RUNTIME_DIR", saved_runtime_);
  remove_tree(dir_);
}

// SIGKILL also ends a paused daemon. Clearing `pid_` after reaping turns later pause, resume and
// stop calls into no-ops, so a reused process id is never signalled.
void PrivateBus::kill_daemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateBus::pause_daemon() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateBus::resume_daemon() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> PrivateBus::unique_names() const {
  std::vector<std::string> names;
  GVariant* reply = g_dbus_connection_call_sync(observer_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A failed or timed-out call looks the same as a bus without other clients.
  if (reply == nullptr) return names;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const char* own = g_dbus_connection_get_unique_name(observer_);
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with a colon. With the observer as ":1.0", the list ":1.0", ":1.1",
    // "org.freedesktop.DBus" yields just ":1.1". "&s" borrows from `reply`, hence the copy before
    // it is released.
    if (name[0] == ':' && std::strcmp(name, own) != 0) names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

std::size_t PrivateBus::wait_for_unique_names(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t seen = 0;
  // The daemon notices a closed connection on its own schedule.
  while (true) {
    seen = unique_names().size();
    // Tested after the query, so even a zero limit asks the daemon once. On time-out the result
    // differs from `count`, which is how a caller notices.
    if (seen == count || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t PrivateBus::wait_until_no_own_connections(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::size_t own = 0;
    for (const auto& name : unique_names()) {
      GVariant* reply = g_dbus_connection_call_sync(
          observer_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply == nullptr) continue;  // gone meanwhile
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      // Matching by process id leaves out the portal service, which unique_names() does include:
      // one client here plus one service gives two names but an `own` of 1.
      if (static_cast<pid_t>(pid) == ::getpid()) ++own;
    }
    if (own == 0 || std::chrono::steady_clock::now() > deadline) return own;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const std::string& Record::field(const std::string& name) const {
  // Static so that the returned reference stays valid. An absent field and an empty one read the
  // same.
  static const std::string empty;
  const auto it = fields.find(name);
  return it != fields.end() ? it->second : empty;
}

PortalService::PortalService(const PrivateBus& bus, std::vector<std::string> args) {
  // Gives each service in this process its own file, record-1.jsonl, then record-2.jsonl, even
  // when several share one bus.
  static int counter = 0;
  record_path_ = bus.dir() + "/record-" + std::to_string(++counter) + ".jsonl";
  const char* program = std::getenv("QUORVI_PORTAL_SERVICE");
  if (program == nullptr) throw std::runtime_error("QUORVI_PORTAL_SERVICE is not set");
  std::vector<std::string> argv = {program, "--address", bus.address(), "--record", record_path_};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, pipe_fds[1], -1, -1);
  ::close(pipe_fds[1]);
  const std::string line = read_line(pipe_fds[0], std::chrono::seconds(10));
  ::close(pipe_fds[0]);
  if (line != "ready") {
    // The destructor does not run when a constructor throws, so the child has to be stopped and
    // reaped here.
    stop(pid_);
    throw std::runtime_error("portal service did not get ready");
  }
}

PortalService::~PortalService() { stop(pid_); }

// Polls without blocking. An exit with code 3 returns 3, death by a signal returns -1, and a child
// still running at the limit returns nullopt and is left to the destructor. Clearing `pid_` keeps
// the destructor from signalling a reaped process.
std::optional<int> PortalService::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Rereads the whole file on every call, so it can be used while the service runs. A line cut off
// in mid-write fails to parse and is skipped; a later call picks it up once complete.
std::vector<Record> PortalService::records() const {
  std::vector<Record> out;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    JsonParser* parser = json_parser_new();
    if (json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) {
      JsonObject* object = json_node_get_object(json_parser_get_root(parser));
      Record record;
      GList* members = json_object_get_members(object);
      for (GList* m = members; m != nullptr; m = m->next) {
        const char* name = static_cast<const char*>(m->data);
        JsonNode* node = json_object_get_member(object, name);
        if (std::strcmp(name, "options") == 0) {
          JsonObject* options = json_node_get_object(node);
          GList* keys = json_object_get_members(options);
          for (GList* k = keys; k != nullptr; k = k->next) {
            JsonObject* option = json_object_get_object_member(options, static_cast<const char*>(k->data));
            // Serialised as JSON, so a string keeps its quotes and differs from a number: "3" in
            // quotes against a bare 3. The buffer is ours to free once Option has copied it.
            gchar* value = json_to_string(json_object_get_member(option, "value"), FALSE);
            record.options[static_cast<const char*>(k->data)] = Option{json_object_get_string_member(option, "type"), value};
            g_free(value);
          }
          g_list_free(keys);
        } else if (JSON_NODE_HOLDS_VALUE(node)) {
          // Only strings keep their content; a number or boolean member is stored as an empty
          // string.
          record.fields[name] = json_node_get_string(node) != nullptr ? json_node_get_string(node) : "";
        }
      }
      g_list_free(members);
      record.step = record.field("step");
      out.push_back(std::move(record));
    }
    g_object_unref(parser);
  }
  return out;
}

std::vector<Record> PortalService::records(const std::string& step) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.step == step) out.push_back(std::move(r));
  }
  return out;
}

// The list includes the descriptor that opendir itself holds while reading.
std::string fd_targets() {
  std::string out;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink adds no terminator, so the length comes from `n`; targets over 255 bytes are cut.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(entry->d_name) + "->" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + " ";
    }
    closedir(dir);
  }
  return out;
}

std::string thread_names() {
  std::string names;
  quorvi::for_each_thread([&](int, std::string_view name) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  });
  return names;
}

// The caller owns one full reference on both paths and must unref it. Without `type` the text
// decides: "3" becomes an int32, "uint32 3" a uint32.
GVariant* parse_variant(const std::string& text, const char* type) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(type != nullptr ? G_VARIANT_TYPE(type) : nullptr, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    ADD_FAILURE() << "bad GVariant text " << text << ": " << error->message;
    g_error_free(error);
    // ADD_FAILURE records the failure but does not stop the test, so an empty a{sv} stands in and
    // the caller never gets null.
    return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
  return g_variant_take_ref(value);
}

}  // namespace quorvi_test
