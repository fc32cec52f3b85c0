// The picture quorvi-test-producer sends, so that tests can check what
// arrives after conversion. Pixel values depend on the position only; row
// padding is filled with PAD_BYTE, which a correct consumer never reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvi_test {

// Picture bytes can have this value too: the first byte of the BGRA pixel at x = 79, y = 1 is 79 *
// 3 + 1 = 238. Padding is known by its place in the row, not by its value.
inline constexpr std::uint8_t PAD_BYTE = 0xEE;

enum class PatternFormat { BGRx, BGRA, NV12 };

// The caller provides height * stride bytes, with a stride of at least 4 * width; a smaller one
// would make rows overlap.
inline void fill_bgra_pattern(std::uint8_t* dst, std::uint32_t width, std::uint32_t height, std::size_t stride,
                              bool alpha) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = dst + y * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      // The casts keep the low 8 bits: at x = 100, y = 10 this byte is 310 - 256 = 54, and the
      // next two are 150 and 110.
      row[4 * x + 0] = static_cast<std::uint8_t>(x * 3 + y);
      row[4 * x + 1] = static_cast<std::uint8_t>(x + y * 5);
      row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
      row[4 * x + 3] = alpha ? static_cast<std::uint8_t>(x + y) : 0x5A;
    }
    for (std::size_t i = 4 * std::size_t{width}; i < stride; ++i) row[i] = PAD_BYTE;
  }
}

inline std::uint8_t pattern_y(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x + 2 * y); }
// Chroma positions count 2x2 pixel blocks, so cx and cy are half the picture coordinates.
inline std::uint8_t pattern_u(std::uint32_t cx, std::uint32_t cy) { return static_cast<std::uint8_t>(4 * cx + cy); }
// The 7 separates V from U at the origin, where they are 7 and 0.
inline std::uint8_t pattern_v(std::uint32_t cx, std::uint32_t cy) { return static_cast<std::uint8_t>(cx + 3 * cy + 7); }

inline void fill_nv12_pattern(std::uint8_t* y_plane, std::uint8_t* uv_plane, std::uint32_t width, std::uint32_t height,
                              std::size_t y_stride, std::size_t uv_stride) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = y_plane + y * y_stride;
    for (std::uint32_t x = 0; x < width; ++x) row[x] = pattern_y(x, y);
    for (std::size_t i = width; i < y_stride; ++i) row[i] = PAD_BYTE;
  }
  // Halving rounds down: a height of 5 gives 2 chroma rows.
  for (std::uint32_t cy = 0; cy < height / 2; ++cy) {
    std::uint8_t* row = uv_plane + cy * uv_stride;
    for (std::uint32_t x = 0; x < width; x += 2) {
      row[x] = pattern_u(x / 2, cy);
      // With an odd width the last U has no V beside it; writing one would run past the picture's
      // row.
      if (x + 1 < width) row[x + 1] = pattern_v(x / 2, cy);
    }
    for (std::size_t i = width; i < uv_stride; ++i) row[i] = PAD_BYTE;
  }
}

// The pattern as a tight picture: BGRA rows of 4 * width bytes, or tight NV12.
inline std::vector<std::uint8_t> tight_pattern(PatternFormat format, std::uint32_t width, std::uint32_t height) {
  if (format == PatternFormat::NV12) {
    // The UV rows follow the Y rows directly: 6x4 takes 24 + 12 = 36 bytes.
    std::vector<std::uint8_t> out(std::size_t{width} * height + std::size_t{width} * (height / 2));
    fill_nv12_pattern(out.data(), out.data() + std::size_t{width} * height, width, height, width, width);
    return out;
  }
  std::vector<std::uint8_t> out(4 * std::size_t{width} * height);
  fill_bgra_pattern(out.data(), width, height, 4 * std::size_t{width}, format == PatternFormat::BGRA);
  return out;
}

}  // namespace quorvi_test
