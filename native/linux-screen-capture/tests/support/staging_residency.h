// How much of a staging buffer the kernel holds resident, page by page.
#pragma once

#include <cstddef>

#include "pipewire_stream/stream_records.h"
#include "residency.h"

namespace quorvi_test {

// The buffer starts on a page of its own: it is a mapping of its own.
inline std::size_t pages_of(const linux_screen_capture::StagingFrame& frame) {
  return (frame.bytes().size() + page_size() - 1) / page_size();
}

inline std::size_t resident_pages(const linux_screen_capture::StagingFrame& frame) {
  return residency(frame.bytes().data(), frame.bytes().size()).resident;
}

}  // namespace quorvi_test
