#include "nv12_packing.h"

#include <libyuv.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace linux_screen_capture {

namespace {

struct Sizes {
  std::uint64_t y_bytes;
  std::uint64_t uv_bytes;
  std::uint64_t total;
  bool overflow;
};

Sizes nv12_sizes(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t y_bytes = std::uint64_t{width} * height;
  const std::uint64_t uv_bytes = std::uint64_t{width} * (height / 2);
  const std::uint64_t total = y_bytes + uv_bytes;
  return {y_bytes, uv_bytes, total, total < y_bytes};
}

// The checks of bgra_to_nv12, in their order.
bool bgra_args_fit(const Nv12Layout& layout, std::span<const std::uint8_t> src, std::uint32_t src_stride,
                   std::span<std::uint8_t> dst, Sizes& sizes) {
  if (layout.width == 0) return false;
  if (layout.height == 0 || layout.height % 2 != 0) return false;
  sizes = nv12_sizes(layout.width, layout.height);
  if (sizes.overflow || dst.size() < sizes.total) return false;
  if (std::uint64_t{src_stride} < std::uint64_t{4} * layout.width) return false;
  if (src.size() < std::uint64_t{src_stride} * layout.height) return false;
  return true;
}

// BT.601 limited range, exactly the integer formulas; the compiler turns the
// loops into 16-bit vector arithmetic (every intermediate fits 16 bits).
void luma_row(const std::uint8_t* s, std::uint8_t* y, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t b = s[4 * x];
    const std::uint32_t g = s[4 * x + 1];
    const std::uint32_t r = s[4 * x + 2];
    y[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

void chroma_row(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* uv, std::uint32_t pairs) {
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t* a = s0 + 8 * static_cast<std::size_t>(i);
    const std::uint8_t* c = s1 + 8 * static_cast<std::size_t>(i);
    const std::int32_t b = (a[0] + a[4] + c[0] + c[4]) >> 2;
    const std::int32_t g = (a[1] + a[5] + c[1] + c[5]) >> 2;
    const std::int32_t r = (a[2] + a[6] + c[2] + c[6]) >> 2;
    uv[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    uv[2 * static_cast<std::size_t>(i) + 1] =
        static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

void own_conversion(const Nv12Layout& layout, const std::uint8_t* src, std::uint32_t src_stride, std::uint8_t* dst,
                    const Sizes& sizes, bool flip) {
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const std::uint32_t chroma_rows = height / 2;
  const std::uint32_t pairs = width / 2;
  std::uint8_t* const y_plane = dst;
  std::uint8_t* const uv_plane = dst + sizes.y_bytes;
  for (std::uint32_t j = 0; j < chroma_rows; ++j) {
    const std::uint32_t r0 = 2 * j;
    const std::uint8_t* s0 = src + std::size_t{r0} * src_stride;
    const std::uint8_t* s1 = s0 + src_stride;
    const std::uint32_t d0 = flip ? height - 1 - r0 : r0;
    const std::uint32_t d1 = flip ? d0 - 1 : d0 + 1;
    const std::uint32_t dj = flip ? chroma_rows - 1 - j : j;
    luma_row(s0, y_plane + std::size_t{d0} * width, width);
    luma_row(s1, y_plane + std::size_t{d1} * width, width);
    chroma_row(s0, s1, uv_plane + std::size_t{dj} * width, pairs);
  }
}

// libyuv takes int sizes and, for an odd width, writes a full U,V pair for
// the last column, one byte past a tight chroma row (past the end of the
// picture on the last row). Such pictures go to the own conversion.
bool platform_conversion(const Nv12Layout& layout, const std::uint8_t* src, std::uint32_t src_stride,
                         std::uint8_t* dst, const Sizes& sizes) {
  if (layout.width > INT_MAX || layout.height > INT_MAX || src_stride > INT_MAX) return false;
  if (layout.width % 2 != 0) return false;
  const int width = static_cast<int>(layout.width);
  return libyuv::ARGBToNV12(src, static_cast<int>(src_stride), dst, width, dst + sizes.y_bytes, width, width,
                            static_cast<int>(layout.height)) == 0;
}

}  // namespace

std::uint64_t tight_nv12_bytes(std::uint32_t width, std::uint32_t height) {
  const Sizes sizes = nv12_sizes(width, height);
  return sizes.overflow ? 0 : sizes.total;
}

bool bgra_to_nv12(const Nv12Layout& layout, std::span<const std::uint8_t> src, std::uint32_t src_stride,
                  std::span<std::uint8_t> dst, bool flip) {
  Sizes sizes{};
  if (!bgra_args_fit(layout, src, src_stride, dst, sizes)) return false;
  if (platform_conversion(layout, src.data(), src_stride, dst.data(), sizes)) {
    if (flip) {
      flip_plane_rows(dst.first(sizes.y_bytes), layout.width, layout.height);
      flip_plane_rows(dst.subspan(sizes.y_bytes, sizes.uv_bytes), layout.width, layout.height / 2);
    }
    return true;
  }
  own_conversion(layout, src.data(), src_stride, dst.data(), sizes, flip);
  return true;
}

bool bgra_to_nv12_own(const Nv12Layout& layout, std::span<const std::uint8_t> src, std::uint32_t src_stride,
                      std::span<std::uint8_t> dst, bool flip) {
  Sizes sizes{};
  if (!bgra_args_fit(layout, src, src_stride, dst, sizes)) return false;
  own_conversion(layout, src.data(), src_stride, dst.data(), sizes, flip);
  return true;
}

bool pack_nv12(const Nv12Layout& layout, std::span<const std::uint8_t> y_plane,
               std::span<const std::uint8_t> uv_plane, std::span<std::uint8_t> dst) {
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  if (width == 0) return false;
  if (height == 0 || height % 2 != 0) return false;
  const Sizes sizes = nv12_sizes(width, height);
  if (sizes.overflow || dst.size() != sizes.total) return false;
  if (layout.y_stride < width) return false;
  if (layout.uv_stride < width) return false;
  const std::uint64_t chroma_rows = height / 2;
  if (y_plane.size() < std::uint64_t{height} * layout.y_stride) return false;
  if (uv_plane.size() < chroma_rows * layout.uv_stride) return false;

  std::uint8_t* out = dst.data();
  if (layout.y_stride == width && layout.uv_stride == width) {
    std::memcpy(out, y_plane.data(), sizes.y_bytes);
    std::memcpy(out + sizes.y_bytes, uv_plane.data(), sizes.uv_bytes);
    return true;
  }
  for (std::uint64_t r = 0; r < height; ++r) std::memcpy(out + r * width, y_plane.data() + r * layout.y_stride, width);
  out += sizes.y_bytes;
  for (std::uint64_t j = 0; j < chroma_rows; ++j) {
    std::memcpy(out + j * width, uv_plane.data() + j * layout.uv_stride, width);
  }
  return true;
}

void flip_plane_rows(std::span<std::uint8_t> plane, std::size_t row_bytes, std::size_t rows) {
  std::uint8_t* base = plane.data();
  for (std::size_t i = 0; i < rows / 2; ++i) {
    std::swap_ranges(base + i * row_bytes, base + (i + 1) * row_bytes, base + (rows - 1 - i) * row_bytes);
  }
}

}  // namespace linux_screen_capture
