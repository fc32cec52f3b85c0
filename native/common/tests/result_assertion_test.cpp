/*
 * Checks that a Result hands back either its value or its error, and that the assertion macros
 * throw AssertionFailure with an exact message. A small digit parser supplies both outcomes for
 * the Result test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "quorvi/assertion.h"
#include "quorvi/result.h"

namespace {

enum class SampleError : std::uint8_t { Empty };
std::string_view display(SampleError) { return "sample is empty"; }

quorvi::Result<int, SampleError> first_digit(std::string_view text) {
  // Must come before front(), which is undefined on an empty view. For "7" the subtraction of
  // character codes then gives 7.
  if (text.empty()) return quorvi::fail(SampleError::Empty);
  return text.front() - '0';
}

TEST(Result, CarriesValueOrErrorWithItsText) {
  EXPECT_EQ(first_digit("7").value(), 7);
  const auto bad = first_digit("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display(bad.error()), "sample is empty");
}

TEST(Assertion, MessageNamesTheCondition) {
  try {
    const int slots = 3;
    QUORVI_ASSERT(slots < 2);
    // Reached only if the assertion above lets control through; without it a silent macro would
    // pass the test.
    FAIL() << "no throw";
  } catch (const quorvi::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: slots < 2");
    EXPECT_TRUE(e.fixed_text());
  }
}

TEST(Assertion, EqualityReportsBothValues) {
  try {
    const std::size_t buffers = 7;
    const std::uint8_t expected = 8;  // printed as a number, not a character
    QUORVI_ASSERT_EQ(buffers, expected);
    FAIL() << "no throw";
  } catch (const quorvi::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "assertion failed: buffers == expected (left: 7, right: 8)");
    EXPECT_FALSE(e.fixed_text());
  }
  EXPECT_NO_THROW(QUORVI_ASSERT_EQ(8, 8));
}

}  // namespace
