#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvi/anonymous_mapping.h"

namespace {

// Resident pages of a page-aligned range, or nothing when the range is not
// mapped. Its flags are allocated up front, so that looking allocates
// nothing that could be mapped where an owner has just unmapped.
class PageProbe {
 public:
  explicit PageProbe(std::size_t len) : flags_((len + quorvi::page_size() - 1) / quorvi::page_size()) {}
  std::optional<std::size_t> resident(const std::uint8_t* data, std::size_t len) {
    if (::mincore(const_cast<std::uint8_t*>(data), len, flags_.data()) != 0) {
      EXPECT_EQ(errno, ENOMEM);
      return std::nullopt;
    }
    const std::size_t pages = (len + quorvi::page_size() - 1) / quorvi::page_size();
    return static_cast<std::size_t>(
        std::count_if(flags_.begin(), flags_.begin() + static_cast<std::ptrdiff_t>(pages), [](unsigned char f) { return (f & 1) != 0; }));
  }

 private:
  std::vector<unsigned char> flags_;
};

// Zero pages that cost nothing until written, and all of them unmapped with
// the owner. Several rounds in one process: what the heap hands out for a
// size it has freed before is neither unwritten nor given back.
TEST(AnonymousMapping, ZeroUnwrittenPagesGivenBackWithTheOwner) {
  constexpr std::size_t SIZE = 12'441'600 + 5;  // a 4K NV12 picture, not a whole number of pages
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    PageProbe probe(SIZE + quorvi::page_size());
    const std::uint8_t* data = nullptr;
    std::size_t mapped = 0;
    {
      quorvi::AnonymousMapping mapping(SIZE);
      data = mapping.data();
      mapped = mapping.mapped_size();
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(mapping.size(), SIZE);
      EXPECT_EQ(mapping.bytes().size(), SIZE);
      EXPECT_EQ(mapped % quorvi::page_size(), 0u);
      EXPECT_GE(mapped, SIZE);
      EXPECT_LT(mapped - SIZE, quorvi::page_size());
      EXPECT_EQ(probe.resident(data, mapped), 0u);
      const auto bytes = mapping.bytes();
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xa5});
      EXPECT_EQ(probe.resident(data, mapped), mapped / quorvi::page_size());
    }
    EXPECT_EQ(probe.resident(data, mapped), std::nullopt);
  }
}

// Ownership moves whole: the moved-from owner holds nothing, and an owner
// assigned over unmaps what it held before.
TEST(AnonymousMapping, MovesHandOverTheMapping) {
  const std::size_t page = quorvi::page_size();
  PageProbe probe(2 * page);
  quorvi::AnonymousMapping first(page);
  first.data()[0] = 7;
  const std::uint8_t* first_data = first.data();

  quorvi::AnonymousMapping moved(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(first.mapped_size(), 0u);
  EXPECT_EQ(moved.data(), first_data);
  EXPECT_EQ(moved.data()[0], 7);

  quorvi::AnonymousMapping other(2 * page);
  const std::uint8_t* other_data = other.data();
  other = std::move(moved);
  EXPECT_EQ(other.data(), first_data);
  EXPECT_EQ(other.size(), page);
  EXPECT_EQ(probe.resident(other_data, 2 * page), std::nullopt);

  other = quorvi::AnonymousMapping();
  EXPECT_EQ(other.data(), nullptr);
  EXPECT_EQ(probe.resident(first_data, page), std::nullopt);

  const quorvi::AnonymousMapping empty(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.bytes().empty());
}

}  // namespace
