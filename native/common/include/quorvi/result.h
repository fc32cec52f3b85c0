// Results: every fallible operation returns Result<T, E>, where E is a small
// error type of its module. The convention, shared by every module:
//
//   enum class FooError : std::uint8_t { Bar, Baz };
//   std::string_view display(FooError e);          // the fixed display text
//
// An error that carries a detail (a system message, a step's own error) is a
// small struct with a `kind` of such an enum and a `detail` string, and a
// `std::string display() const` that fills the fixed text's "{}" with it.
//
// tl::expected is used rather than std::expected because clang 14 (the
// libFuzzer compiler) cannot compile <expected>; the two have the same API.
#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace quorvi {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
using Unexpected = tl::unexpected<E>;

template <class E>
[[nodiscard]] constexpr tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quorvi
