// The one clock of the tree: monotonic, nanoseconds inside, microseconds on
// frames and in diagnostics.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace quorvi {

// CLOCK_MONOTONIC in nanoseconds, saturating at the unsigned 64-bit maximum.
inline std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (sec > (max - static_cast<std::uint64_t>(ts.tv_nsec)) / 1'000'000'000ULL) return max;
  return sec * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::uint64_t monotonic_us() { return monotonic_ns() / 1000; }

}  // namespace quorvi
