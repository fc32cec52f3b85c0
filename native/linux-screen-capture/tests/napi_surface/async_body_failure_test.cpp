// What an asynchronous body's Promise is rejected with when the body ends on
// an exception: the fixed text of a broken invariant, the generic text for
// anything else.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "napi_surface_linux/js_error.h"
#include "quorvi/assertion.h"

using namespace napi_surface_linux;

namespace {

JsError failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return async_body_failure();
  }
  ADD_FAILURE() << "the body did not throw";
  return {};
}

TEST(AsyncBodyFailure, KeepsAFixedTextAndHidesEverythingElse) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string message;
  };
  const int in_use = 9;
  const std::vector<Case> cases = {
      {"condition", [&] { QUORVI_ASSERT(in_use <= 8); }, "assertion failed: in_use <= 8"},
      {"named check", [] { quorvi::assertion_failed("assertion failed: known GameCaptureError"); },
       "assertion failed: known GameCaptureError"},
      {"equality with values", [&] { QUORVI_ASSERT_EQ(in_use, 8); }, "Panic in async function"},
      {"library exception", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 9)"); },
       "Panic in async function"},
      {"not an exception class", [] { throw 7; }, "Panic in async function"},
  };
  for (const Case& c : cases) {
    const JsError error = failure_of(c.body);
    EXPECT_EQ(error.status, napi_generic_failure) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
}

}  // namespace
