// How much of a staging buffer the kernel holds resident, page by page, and
// a stamp that shows when its pages were given back while it was in use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// Fills the whole buffer with a byte derived from `n` that is never zero,
// and keeps that byte in `timestamp_us`. Pages given back to the kernel
// while the buffer is in use read zero afterwards: holds_stamp then fails.
inline void stamp(linux_screen_capture::StagingFrame& frame, std::uint64_t n) {
  const auto byte = static_cast<std::uint8_t>(n % 255 + 1);
  std::fill(frame.bytes().begin(), frame.bytes().end(), byte);
  frame.timestamp_us = byte;
  frame.copied_len = frame.bytes().size();
}

inline bool holds_stamp(const linux_screen_capture::StagingFrame& frame) {
  const auto byte = static_cast<std::uint8_t>(frame.timestamp_us);
  return byte != 0 && std::all_of(frame.bytes().begin(), frame.bytes().end(), [byte](std::uint8_t b) { return b == byte; });
}

}  // namespace quorvi_test
