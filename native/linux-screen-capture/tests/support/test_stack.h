// C++ side of the private PipeWire stack (the test-stack script does the
// work, so node tests and C++ fixtures share one way of starting it) and of
// the child processes tests run against it. Everything started here is
// stopped by the destructors, and by a watchdog if the test program dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvi/unique_fd.h"

namespace quorvi_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A child process with its stdout on a pipe. Killed (SIGKILL) with its
// parent too (PR_SET_PDEATHSIG).
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const EnvList& extra_env);
  ~ChildProcess();

  // One line of stdout without its newline; nothing on timeout or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void signal(int sig);
  // Waits for the exit; the wait status, or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, quorvi::UniqueFd out) : pid_(pid), out_(std::move(out)) {}
  pid_t pid_;
  bool reaped_ = false;
  quorvi::UniqueFd out_;
  std::string buffered_;
};

class TestStack {
 public:
  // Starts dbus-daemon, pipewire and wireplumber in a fresh temporary
  // directory. Nothing on failure (the reason goes to stderr).
  static std::unique_ptr<TestStack> start();
  ~TestStack();

  const EnvList& env() const { return env_; }
  std::string runtime_dir() const;
  // Sets the stack's variables in this process (call before threads start).
  void export_to_process() const;
  // What a portal's OpenPipeWireRemote hands out: a Unix socket connected
  // to the daemon's socket. Owned by the caller.
  quorvi::UniqueFd connect_remote() const;
  // SIGKILLs the PipeWire daemon (the stack's other members stay).
  void kill_daemon() const;
  // Sends `sig` to the PipeWire daemon (SIGSTOP / SIGCONT hold it).
  void signal_daemon(int sig) const;

 private:
  TestStack(std::string dir, EnvList env) : dir_(std::move(dir)), env_(std::move(env)) {}
  std::string dir_;
  EnvList env_;
};

// The directory holding the test-stack script and the producer binary.
std::string test_stack_script();
std::string test_producer_binary();

}  // namespace quorvi_test
