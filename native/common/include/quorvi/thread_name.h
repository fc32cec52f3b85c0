// Thread names. Linux keeps 15 bytes of a thread's name; the specified names
// are longer, so the kernel gets the first 15 bytes and the full name is kept
// per thread, readable through current_thread_name() (tests check it there).
#pragma once

#include <string>
#include <string_view>

namespace quorvi {

inline constexpr std::size_t KERNEL_THREAD_NAME_MAX = 15;

// Names the calling thread.
void set_current_thread_name(std::string_view full_name);

// The full name given to set_current_thread_name on this thread, or the
// kernel's name when none was given.
std::string current_thread_name();

}  // namespace quorvi
