/*
 * Keeps each thread's full name in thread-local storage and gives the kernel a shortened copy.
 */
#include "quorvi/thread_name.h"

#include <pthread.h>

#include <array>

namespace quorvi {
namespace {
thread_local std::string full_thread_name;
}

void set_current_thread_name(std::string_view full_name) {
  full_thread_name.assign(full_name);
  // pthread_setname_np rejects a longer name with ERANGE and would leave the old one.
  std::string kernel_name(full_name.substr(0, KERNEL_THREAD_NAME_MAX));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_thread_name() {
  if (!full_thread_name.empty()) return full_thread_name;
  std::array<char, 16> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace quorvi
