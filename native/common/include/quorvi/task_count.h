// Test support beside fd_count.h: the threads of this process, and a wait
// for a count to settle. A joined thread, or a descriptor closed by another
// thread, can stay listed under /proc/self a moment after the join or close
// returns (much longer under emulation), so counts taken right after are
// polled until they reach the expected value, for at most a second.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "quorvi/thread_name.h"

namespace quorvi {

inline std::size_t count_threads() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Calls `visit(tid, kernel_name)` for every thread of this process.
template <class Visit>
void for_each_thread(Visit visit) {
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string value;
      std::getline(comm, value);
      visit(std::stoi(entry->d_name), std::string_view(value));
    }
    closedir(dir);
  }
}

// Calls `visit(tid)` for every thread of this process whose kernel name is
// `name` cut to the 15 bytes Linux keeps.
template <class Visit>
void for_each_thread_named(std::string_view name, Visit visit) {
  const std::string_view kernel_name = name.substr(0, KERNEL_THREAD_NAME_MAX);
  for_each_thread([&](int tid, std::string_view value) {
    if (value == kernel_name) visit(tid);
  });
}

inline std::size_t count_threads_named(std::string_view name) {
  std::size_t n = 0;
  for_each_thread_named(name, [&](int) { ++n; });
  return n;
}

// Polls `count` until it answers `expected` or a second has passed; returns
// the last answer.
template <class Count>
std::size_t settled_count(std::size_t expected, Count count) {
  std::size_t n = count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count();
  }
  return n;
}

}  // namespace quorvi
