/*
 * Runs child processes with their stdout on a pipe, and uses them to bring a private PipeWire
 * stack up and down through a bash script. TestStack::start runs the script's start command on a
 * fresh temporary directory, gathers the KEY=VALUE lines it prints, and accepts the stack only
 * after a clean exit. Those variables then feed runtime_dir, export_to_process and connect_remote.
 * The destructor runs the stop command before it deletes the directory.
 */
#include "test_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace quorvi_test {

std::string test_stack_script() { return QUORVI_TEST_STACK_SCRIPT; }
std::string test_producer_binary() { return QUORVI_TEST_PRODUCER_BINARY; }

// Builds the argument and environment arrays before fork, so the child makes only a few
// async-signal-safe calls even if the parent has threads. An inherited variable that extra_env
// also names is dropped first. argv[0] must be a path, as execve does not search PATH.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const EnvList& extra_env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [k, v] : extra_env) overridden = overridden || k == key;
    if (!overridden) env_storage.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows it
    // had already gone.
    if (getppid() != parent) _exit(127);
    dup2(pipe_fds[1], STDOUT_FILENO);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write end, read_line could never see EOF.
  close(pipe_fds[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, quorvi::UniqueFd(pipe_fds[0])));
}

ChildProcess::~ChildProcess() {
  // Once wait_exit has reaped the child its pid may be reused, so neither call may touch it.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered text is served before the deadline is checked. A read of "a=1\nb=2\nc" answers two
    // calls, and "c" waits for its newline; at EOF such a tail is not returned.
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(out_.get(), chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Polls every 10 ms, and at least once even with a zero limit. A status is handed out once: a
// later call finds no child, runs to its limit and returns nothing.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<TestStack> TestStack::start() {
  std::string templ = (std::filesystem::temp_directory_path() / "quorvi-stack-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return nullptr;
  auto child = ChildProcess::spawn({"/bin/bash", test_stack_script(), "start", templ, "--owner", std::to_string(getpid())},
                                   {});
  if (!child) return nullptr;
  EnvList env;
  while (auto line = child->read_line(std::chrono::seconds(30))) {
    // Only the first '=' splits, so "A=b=c" gives "A" and "b=c".
    const auto eq = line->find('=');
    if (eq != std::string::npos) env.emplace_back(line->substr(0, eq), line->substr(eq + 1));
  }
  const auto status = child->wait_exit(std::chrono::seconds(30));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || env.empty()) {
    std::fprintf(stderr, "test stack did not start\n");
    auto stop = ChildProcess::spawn({"/bin/bash", test_stack_script(), "stop", templ}, {});
    if (stop) stop->wait_exit(std::chrono::seconds(30));
    std::filesystem::remove_all(templ);
    return nullptr;
  }
  return std::unique_ptr<TestStack>(new TestStack(templ, std::move(env)));
}

TestStack::~TestStack() {
  auto stop = ChildProcess::spawn({"/bin/bash", test_stack_script(), "stop", dir_}, {});
  if (stop) stop->wait_exit(std::chrono::seconds(30));
  // With an error_code, filesystem errors do not throw out of the destructor, which would end the
  // program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestStack::runtime_dir() const {
  for (const auto& [k, v] : env_) {
    if (k == "XDG_RUNTIME_DIR") return v;
  }
  return {};
}

void TestStack::export_to_process() const {
  for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
}

quorvi::UniqueFd TestStack::connect_remote() const {
  quorvi::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = runtime_dir() + "/pipewire-0";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return quorvi::UniqueFd();
  return fd;
}

void TestStack::kill_daemon() const { signal_daemon(SIGKILL); }

void TestStack::signal_daemon(int sig) const {
  std::ifstream in(dir_ + "/pipewire.pid");
  pid_t pid = 0;
  // A missing or unparsable pid file sends nothing. The check on pid matters because kill with 0
  // would signal our own process group.
  if (in >> pid && pid > 0) kill(pid, sig);
}

}  // namespace quorvi_test
