// Shared by the game capture suites: recorders for the two callables,
// resource counts, and texture set-up over memfds.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "napi_surface_linux/capture_callbacks.h"
#include "quorvi/fd_count.h"
#include "quorvi/thread_name.h"
#include "quorvi/unique_fd.h"

namespace game_capture_test {

// Mappings of the memfds the hook client of our own makes.
inline std::size_t count_test_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:quorvi-test-dmabuf") != std::string::npos) ++n;
  }
  return n;
}

struct ResourceCounts {
  std::size_t fds = quorvi::count_open_fds();
  std::size_t mappings = count_test_mappings();
  bool operator==(const ResourceCounts&) const = default;
};

struct Event {
  std::string kind;
  std::string detail;
  bool operator==(const Event&) const = default;
};

// Records lifecycle events (and the name of the thread that sent them).
class EventRecorder {
 public:
  linux_screen_capture::LifecycleCallback callback() {
    return linux_screen_capture::make_lifecycle_callback([this](std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(kind), std::string(detail)});
      thread_name_ = quorvi::current_thread_name();
      changed_.notify_all();
    });
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string thread_name() const {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event with `detail` (any kind when `kind` is empty) was
  // recorded.
  bool wait_for(const std::string& detail, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                const std::string& kind = "diagnostic") {
    return wait_for_any({detail}, limit, kind);
  }
  bool wait_for_any(const std::vector<std::string>& details,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                    const std::string& kind = "diagnostic") {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        for (const auto& detail : details) {
          if (e.detail == detail && (kind.empty() || e.kind == kind)) return true;
        }
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::string thread_name_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace game_capture_test
