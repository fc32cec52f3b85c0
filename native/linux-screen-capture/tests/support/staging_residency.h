// How much of a staging buffer the kernel holds resident, page by page.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pipewire_stream/stream_records.h"

namespace quorvi_test {

inline std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

inline std::size_t pages_of(const linux_screen_capture::StagingFrame& frame) {
  return (frame.bytes().size() + page_size() - 1) / page_size();
}

// The buffer starts on a page of its own: it is a mapping of its own.
inline std::size_t resident_pages(const linux_screen_capture::StagingFrame& frame) {
  std::vector<unsigned char> resident(pages_of(frame));
  EXPECT_EQ(mincore(const_cast<std::uint8_t*>(frame.bytes().data()), frame.bytes().size(), resident.data()), 0);
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
}

}  // namespace quorvi_test
