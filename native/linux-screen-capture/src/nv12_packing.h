// Every CPU frame leaves the add-on as tightly packed NV12: `width` x `height`
// bytes of Y, then `height` / 2 rows of `width` bytes of interleaved U and V.
// These functions produce that layout from BGRA/BGRx pictures and from
// strided NV12. They are pure: they write only into `dst`, keep no state,
// allocate nothing and may run on any thread. All ranges are borrowed for
// the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace linux_screen_capture {

// The geometry of an NV12 picture. bgra_to_nv12 reads only width and height
// (its destination is always tight); pack_nv12 reads all four, the strides
// describing its source planes.
struct Nv12Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
};

// Bytes of the tight NV12 picture of `width` x `height`: width * height +
// width * (height / 2), or 0 when that does not fit in 64 bits.
std::uint64_t tight_nv12_bytes(std::uint32_t width, std::uint32_t height);

// Converts `height` rows of 4-byte B, G, R, A pixels (row r at r * src_stride;
// the fourth byte is never used) into tight NV12 in the first total bytes of
// `dst` with the BT.601 limited-range matrix; `flip` turns the picture upside
// down. Answers false and writes nothing when the size is zero, the height
// odd, `dst` too short, `src_stride` below 4 * width, or `src` shorter than
// src_stride * height.
bool bgra_to_nv12(const Nv12Layout& layout, std::span<const std::uint8_t> src, std::uint32_t src_stride,
                  std::span<std::uint8_t> dst, bool flip);

// The same checks and result as bgra_to_nv12, but always through the
// conversion of our own (the one bgra_to_nv12 falls back to when the
// platform routine refuses a picture). For tests and benchmarks.
bool bgra_to_nv12_own(const Nv12Layout& layout, std::span<const std::uint8_t> src, std::uint32_t src_stride,
                      std::span<std::uint8_t> dst, bool flip);

// Copies an NV12 picture with row strides of at least `width` (y_stride for
// `y_plane`, uv_stride for `uv_plane`) into the tight layout. `dst` must be
// exactly the tight size. Answers false and writes nothing otherwise, or
// when the size is zero, the height odd, a stride below the width or a plane
// too short.
bool pack_nv12(const Nv12Layout& layout, std::span<const std::uint8_t> y_plane,
               std::span<const std::uint8_t> uv_plane, std::span<std::uint8_t> dst);

// Reverses, in place, the order of the first `rows` rows of `row_bytes`
// bytes of `plane` (a middle row stays). `plane` must hold at least
// row_bytes * rows bytes.
void flip_plane_rows(std::span<std::uint8_t> plane, std::size_t row_bytes, std::size_t rows);

}  // namespace linux_screen_capture
