// Invariant checks. An assertion guards a condition that no input (from
// JavaScript, the portal, PipeWire, a game hook or a driver library) can
// break; it fails only on a programming error. A failed assertion throws
// AssertionFailure with the text "assertion failed: " and the condition.
//
// Who catches it depends on the kind of thread, and is fixed:
//  - an asynchronous body (a worker of the task runtime): the runtime catches
//    it and rejects the Promise with GenericFailure and the failure's text
//    when that text is fixed (a condition's, the same at every failure),
//    otherwise (a text made with values in it) "Panic in async function";
//  - the JavaScript thread (a synchronous method): the binding layer turns it
//    into a thrown GenericFailure error with the assertion text;
//  - a capture thread (PipeWire loop, conversion, request listener, game
//    server): the thread body catches everything at its top, its RAII owners
//    release what it holds, and the thread ends; its joiner ignores how;
//  - nothing lets an exception escape a std::thread (that terminates the host).
// Because it is an exception, every guard on the way out runs: locks held
// while it unwinds are marked poisoned (poison_mutex.h), never left locked,
// and descriptors and mappings are closed by their owners.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvi {

class AssertionFailure : public std::logic_error {
 public:
  AssertionFailure(const std::string& text, bool fixed_text) : std::logic_error(text), fixed_text_(fixed_text) {}
  // True when the text is a constant of the check, false when it was made
  // at the failure with values in it.
  bool fixed_text() const noexcept { return fixed_text_; }

 private:
  bool fixed_text_;
};

// A check whose text is constant ("assertion failed: " and the condition).
[[noreturn]] void assertion_failed(const char* fixed_text);
// A check whose text carries the values it saw.
[[noreturn]] void assertion_failed_with_values(std::string text);

namespace detail {
template <class A, class B>
[[noreturn]] void assert_eq_failed(const char* left_text, const char* right_text, const A& left,
                                   const B& right) {
  std::ostringstream out;
  out << "assertion failed: " << left_text << " == " << right_text << " (left: " << +left
      << ", right: " << +right << ")";
  assertion_failed_with_values(out.str());
}
}  // namespace detail

}  // namespace quorvi

#define QUORVI_ASSERT(cond)                                             \
  do {                                                                  \
    if (!(cond)) [[unlikely]] {                                         \
      ::quorvi::assertion_failed("assertion failed: " #cond);          \
    }                                                                   \
  } while (0)

// Equality check that reports both values.
#define QUORVI_ASSERT_EQ(left, right)                                           \
  do {                                                                          \
    const auto& quorvi_l_ = (left);                                             \
    const auto& quorvi_r_ = (right);                                            \
    if (!(quorvi_l_ == quorvi_r_)) [[unlikely]] {                               \
      ::quorvi::detail::assert_eq_failed(#left, #right, quorvi_l_, quorvi_r_); \
    }                                                                           \
  } while (0)
