// Counts the calls into the C heap (malloc and its family, which
// operator new and every shared library end in) that the calling thread
// makes while an AllocationCount is alive. A program gets the counting by
// linking allocation_count.cpp.
#pragma once

#include <cstdint>

namespace quorvi_test {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  std::uint64_t calls() const;

 private:
  std::uint64_t start_;
};

// What the count sees of one allocation that another shared library makes
// (the C library's strdup): at least 1 where counting works.
std::uint64_t counted_calls_of_a_library_allocation();

// Empty when counting works in this program; otherwise why not.
const char* allocation_count_unavailable();

}  // namespace quorvi_test
