// Test support: the number of open descriptors of this process, for
// before/after comparisons wherever descriptors cross a boundary.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace quorvi {

inline std::size_t count_open_fds() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace quorvi
