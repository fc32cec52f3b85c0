// How much of a range of this process's memory the kernel holds resident.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvi_test {

inline std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

struct Residency {
  std::size_t resident = 0;
  std::size_t pages = 0;  // every page the range touches
};

// Nothing looked at (pages 0) when mincore refuses the range.
inline Residency residency(const void* data, std::size_t len) {
  const std::uintptr_t page = page_size();
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + len + page - 1) / page * page;
  if (end <= begin) return {};
  std::vector<unsigned char> flags((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) return {};
  Residency r;
  r.pages = flags.size();
  for (unsigned char f : flags) r.resident += f & 1;
  return r;
}

}  // namespace quorvi_test
