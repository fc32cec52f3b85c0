#include "nv12_packing.h"

#include <libyuv/cpu_id.h>
#include <libyuv/row.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "quorvi/assertion.h"

#if defined(__SSE2__) && !defined(NV12_GENERIC_VECTORS_ONLY)
#define NV12_USE_SSE2 1
#include <emmintrin.h>
#endif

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

// BT.601 limited range, exactly the integer formulas of one pixel at a time.
// Used for the columns left over after the vector blocks.
std::uint8_t luma_of(const std::uint8_t* px) {
  const std::uint32_t b = px[0];
  const std::uint32_t g = px[1];
  const std::uint32_t r = px[2];
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

void chroma_of(const std::uint8_t* a, const std::uint8_t* c, std::uint8_t* uv) {
  const std::int32_t b = (a[0] + a[4] + c[0] + c[4]) >> 2;
  const std::int32_t g = (a[1] + a[5] + c[1] + c[5]) >> 2;
  const std::int32_t r = (a[2] + a[6] + c[2] + c[6]) >> 2;
  // >> of a negative value rounds toward minus infinity (C++20).
  uv[0] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  uv[1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// The same formulas on 16 pixels of two rows at a time, in 16-bit lanes
// (every intermediate fits 16 bits, wrapping is harmless where the final
// value fits). Written with the compiler's generic vector types so that one
// source builds to SSE2 on x86-64 and to NEON on 64-bit Arm.
static_assert(std::endian::native == std::endian::little, "pixel lanes assume little-endian");

using u8x16 = std::uint8_t __attribute__((vector_size(16)));
using u16x8 = std::uint16_t __attribute__((vector_size(16)));
using s16x8 = std::int16_t __attribute__((vector_size(16)));
using u32x4 = std::uint32_t __attribute__((vector_size(16)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

constexpr std::uint32_t BLOCK = 16;  // pixels per vector step

inline u16x8 load(const std::uint8_t* p) {
  u16x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(std::uint8_t* p, u8x16 v) { std::memcpy(p, &v, sizeof v); }

// Four vectors of 32-bit lanes holding values 0..255, in order, to 16 bytes.
inline u8x16 narrow_u32(u32x4 a, u32x4 b, u32x4 c, u32x4 d) {
#if defined(NV12_USE_SSE2)
  return (u8x16)_mm_packus_epi16(_mm_packs_epi32((__m128i)a, (__m128i)b), _mm_packs_epi32((__m128i)c, (__m128i)d));
#else
  const u16x8 ab = __builtin_shufflevector((u16x8)a, (u16x8)b, 0, 2, 4, 6, 8, 10, 12, 14);
  const u16x8 cd = __builtin_shufflevector((u16x8)c, (u16x8)d, 0, 2, 4, 6, 8, 10, 12, 14);
  return __builtin_shufflevector((u8x16)ab, (u8x16)cd, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
#endif
}

// Two vectors of 16-bit lanes holding values 0..255, in order, to 16 bytes.
inline u8x16 narrow_u16(u16x8 a, u16x8 b) {
#if defined(NV12_USE_SSE2)
  return (u8x16)_mm_packus_epi16((__m128i)a, (__m128i)b);
#else
  return __builtin_shufflevector((u8x16)a, (u8x16)b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
#endif
}

// A pixel B,G,R,A seen as two 16-bit lanes: lo = (B, R), hi = (G, A).
struct Split {
  u16x8 lo;
  u16x8 hi;
};

inline Split split(u16x8 v) { return {v & 0xFF, v >> 8}; }

// Luma of 4 pixels, one per 32-bit lane.
inline u32x4 luma4(Split p) {
  const u16x8 t = p.lo * (u16x8){25, 66, 25, 66, 25, 66, 25, 66} + p.hi * (u16x8){129, 0, 129, 0, 129, 0, 129, 0};
  const u32x4 t32 = (u32x4)t;
  // 25B + 129G + 66R <= 56100: the pair sum fits the low 16 bits.
  const u32x4 sum = ((t32 + (t32 >> 16)) & 0xFFFF) + 128;
  return (sum >> 8) + 16;
}

inline u8x16 luma16(const Split (&p)[4]) { return narrow_u32(luma4(p[0]), luma4(p[1]), luma4(p[2]), luma4(p[3])); }

// `x` and `y` each hold the two-row sums of 4 adjacent pixels as 16-bit
// lane pairs (the lo or the hi channels). Adding horizontal neighbours gives
// one 2 x 2 block sum per 32-bit lane: the two blocks of `x`, then of `y`.
inline u32x4 pair_sums(u16x8 x, u16x8 y) {
  u64x2 a = (u64x2)x;
  u64x2 b = (u64x2)y;
  a = (a & 0xFFFFFFFF) + (a >> 32);
  b = (b & 0xFFFFFFFF) + (b >> 32);
  return __builtin_shufflevector((u32x4)a, (u32x4)b, 0, 2, 4, 6);
}

// U, V of 4 blocks from their (B, R) and (G, A) sums, as 16-bit lanes U, V.
inline u16x8 chroma4(u32x4 br_sum, u32x4 ga_sum) {
  const u16x8 br = (u16x8)br_sum >> 2;                                // (B, R) averages
  const u16x8 rb = (u16x8)((br_sum >> 16) | (br_sum << 16)) >> 2;     // (R, B)
  const u32x4 g = (ga_sum & 0xFFFF) >> 2;
  const u16x8 gg = (u16x8)(g | (g << 16));                           // (G, G)
  constexpr std::uint16_t M38 = static_cast<std::uint16_t>(-38);
  constexpr std::uint16_t M18 = static_cast<std::uint16_t>(-18);
  constexpr std::uint16_t M74 = static_cast<std::uint16_t>(-74);
  constexpr std::uint16_t M94 = static_cast<std::uint16_t>(-94);
  // U = 112B - 38R - 74G, V = 112R - 18B - 94G, both within int16.
  const u16x8 t = br * 112 + rb * (u16x8){M38, M18, M38, M18, M38, M18, M38, M18} +
                  gg * (u16x8){M74, M94, M74, M94, M74, M94, M74, M94} + 128;
  // Arithmetic shift of the signed lanes: toward minus infinity.
  return (u16x8)(((s16x8)t >> 8) + 128);
}

// Converts `blocks` x 16 pixels of rows s0 and s1: luma into y0 and y1,
// chroma into uv.
void convert_blocks(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                    std::uint8_t* uv, std::uint32_t blocks) {
  for (std::uint32_t k = 0; k < blocks; ++k) {
    Split a[4];
    Split c[4];
    for (int q = 0; q < 4; ++q) {
      a[q] = split(load(s0 + 16 * q));
      c[q] = split(load(s1 + 16 * q));
    }
    store(y0, luma16(a));
    store(y1, luma16(c));
    u16x8 uv_lanes[2];
    for (int h = 0; h < 2; ++h) {
      const u32x4 br = pair_sums(a[2 * h].lo + c[2 * h].lo, a[2 * h + 1].lo + c[2 * h + 1].lo);
      const u32x4 ga = pair_sums(a[2 * h].hi + c[2 * h].hi, a[2 * h + 1].hi + c[2 * h + 1].hi);
      uv_lanes[h] = chroma4(br, ga);
    }
    store(uv, narrow_u16(uv_lanes[0], uv_lanes[1]));
    s0 += 4 * BLOCK;
    s1 += 4 * BLOCK;
    y0 += BLOCK;
    y1 += BLOCK;
    uv += BLOCK;
  }
}

// One pair of source rows: luma rows y0 and y1, chroma row uv.
void convert_row_pair(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                      std::uint8_t* uv, std::uint32_t width) {
  const std::uint32_t blocks = width / BLOCK;
  convert_blocks(s0, s1, y0, y1, uv, blocks);
  const std::uint32_t done = blocks * BLOCK;
  for (std::uint32_t x = done; x < width; ++x) {
    y0[x] = luma_of(s0 + 4 * std::size_t{x});
    y1[x] = luma_of(s1 + 4 * std::size_t{x});
  }
  // With an odd width the last column takes part in luma only.
  for (std::uint32_t x = done; x + 1 < width; x += 2) {
    chroma_of(s0 + 4 * std::size_t{x}, s1 + 4 * std::size_t{x}, uv + x);
  }
}

void own_conversion(const Nv12Layout& layout, const std::uint8_t* src, std::uint32_t src_stride, std::uint8_t* dst,
                    const Sizes& sizes, bool flip) {
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const std::uint32_t chroma_rows = height / 2;
  std::uint8_t* const y_plane = dst;
  std::uint8_t* const uv_plane = dst + sizes.y_bytes;
  for (std::uint32_t j = 0; j < chroma_rows; ++j) {
    const std::uint32_t r0 = 2 * j;
    const std::uint8_t* s0 = src + std::size_t{r0} * src_stride;
    const std::uint8_t* s1 = s0 + src_stride;
    const std::uint32_t d0 = flip ? height - 1 - r0 : r0;
    const std::uint32_t d1 = flip ? d0 - 1 : d0 + 1;
    const std::uint32_t dj = flip ? chroma_rows - 1 - j : j;
    convert_row_pair(s0, s1, y_plane + std::size_t{d0} * width, y_plane + std::size_t{d1} * width,
                     uv_plane + std::size_t{dj} * width, width);
  }
}

// libyuv's row kernels, chosen the way its ARGBToNV12 chooses them: by the
// CPU's features, then the plain kernel where the pixel count is a multiple
// of its vector step and the "Any" one (which finishes the last partial step
// in a scratch block of its own) where it is not. Calling them ourselves
// keeps libyuv's speed and its exact results without the chroma row pair
// ARGBToNV12 allocates on every call.
using YRowFn = void (*)(const std::uint8_t* src, std::uint8_t* dst_y, int width);
using UvRowFn = void (*)(const std::uint8_t* src, int src_stride, std::uint8_t* dst_u, std::uint8_t* dst_v,
                         int width);
using MergeRowFn = void (*)(const std::uint8_t* src_u, const std::uint8_t* src_v, std::uint8_t* dst_uv, int width);

constexpr bool step_fits(int pixels, int step) { return pixels % step == 0; }

YRowFn luma_row_kernel([[maybe_unused]] int width) {
  YRowFn row = libyuv::ARGBToYRow_C;
#if defined(HAS_ARGBTOYROW_SSSE3)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
    row = step_fits(width, 16) ? libyuv::ARGBToYRow_SSSE3 : libyuv::ARGBToYRow_Any_SSSE3;
  }
#endif
#if defined(HAS_ARGBTOYROW_AVX2)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
    row = step_fits(width, 32) ? libyuv::ARGBToYRow_AVX2 : libyuv::ARGBToYRow_Any_AVX2;
  }
#endif
#if defined(HAS_ARGBTOYROW_NEON)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
    row = step_fits(width, 16) ? libyuv::ARGBToYRow_NEON : libyuv::ARGBToYRow_Any_NEON;
  }
#endif
  return row;
}

struct ChromaKernels {
  UvRowFn uv;
  MergeRowFn merge;
};

// For a run of `width` source pixels (even): `width` / 2 U, V pairs.
ChromaKernels chroma_row_kernels([[maybe_unused]] int width) {
  [[maybe_unused]] const int pairs = width / 2;
  ChromaKernels k{libyuv::ARGBToUVRow_C, libyuv::MergeUVRow_C};
#if defined(HAS_ARGBTOUVROW_SSSE3)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
    k.uv = step_fits(width, 16) ? libyuv::ARGBToUVRow_SSSE3 : libyuv::ARGBToUVRow_Any_SSSE3;
  }
#endif
#if defined(HAS_ARGBTOUVROW_AVX2)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
    k.uv = step_fits(width, 32) ? libyuv::ARGBToUVRow_AVX2 : libyuv::ARGBToUVRow_Any_AVX2;
  }
#endif
#if defined(HAS_ARGBTOUVROW_NEON)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
    k.uv = step_fits(width, 16) ? libyuv::ARGBToUVRow_NEON : libyuv::ARGBToUVRow_Any_NEON;
  }
#endif
#if defined(HAS_MERGEUVROW_SSE2)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSE2)) {
    k.merge = step_fits(pairs, 16) ? libyuv::MergeUVRow_SSE2 : libyuv::MergeUVRow_Any_SSE2;
  }
#endif
#if defined(HAS_MERGEUVROW_AVX2)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
    k.merge = step_fits(pairs, 32) ? libyuv::MergeUVRow_AVX2 : libyuv::MergeUVRow_Any_AVX2;
  }
#endif
#if defined(HAS_MERGEUVROW_NEON)
  if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
    k.merge = step_fits(pairs, 16) ? libyuv::MergeUVRow_NEON : libyuv::MergeUVRow_Any_NEON;
  }
#endif
  return k;
}

// Chroma is made in runs of at most this many source pixels, so that the
// planar U and V rows the kernels write before they are interleaved fit a
// fixed scratch on the stack (4 KiB) whatever the width. Rows up to 4K take
// one run, as in ARGBToNV12: splitting a 3840-pixel row in two measured
// about 1.5 % slower. A multiple of every vector step: only the last run of
// a row can need an "Any" kernel.
constexpr int CHROMA_RUN = 4096;

// libyuv takes int widths and strides (and its whole-picture routines double
// the stride in int arithmetic), so strides above INT_MAX / 2 stay away from
// it (the width is at most a quarter of the stride). Its chroma kernels
// write a whole U,V pair for a last odd column, one byte past a tight
// chroma row and so past the end of the picture on the last row. Such
// pictures go to the own conversion. Rows are written where the flip puts
// them, so a flipped picture costs no second pass.
bool platform_conversion(const Nv12Layout& layout, const std::uint8_t* src, std::uint32_t src_stride,
                         std::uint8_t* dst, const Sizes& sizes, bool flip) {
  if (src_stride > INT_MAX / 2) return false;
  if (layout.width % 2 != 0) return false;
  const int width = static_cast<int>(layout.width);
  const int stride = static_cast<int>(src_stride);
  const std::uint32_t height = layout.height;
  const std::uint32_t chroma_rows = height / 2;
  const int last_run = width % CHROMA_RUN;
  const YRowFn luma = luma_row_kernel(width);
  const ChromaKernels full_run = chroma_row_kernels(CHROMA_RUN);
  const ChromaKernels short_run = chroma_row_kernels(last_run);
  alignas(64) std::uint8_t row_u[CHROMA_RUN / 2];
  alignas(64) std::uint8_t row_v[CHROMA_RUN / 2];
  std::uint8_t* const y_plane = dst;
  std::uint8_t* const uv_plane = dst + sizes.y_bytes;
  for (std::uint32_t j = 0; j < chroma_rows; ++j) {
    const std::uint32_t r0 = 2 * j;
    const std::uint8_t* s0 = src + std::size_t{r0} * src_stride;
    const std::uint32_t d0 = flip ? height - 1 - r0 : r0;
    const std::uint32_t d1 = flip ? d0 - 1 : d0 + 1;
    std::uint8_t* uv = uv_plane + std::size_t{flip ? chroma_rows - 1 - j : j} * layout.width;
    for (int x = 0; x < width; x += CHROMA_RUN) {
      const int run = std::min(CHROMA_RUN, width - x);
      const ChromaKernels& k = run == CHROMA_RUN ? full_run : short_run;
      k.uv(s0 + 4 * static_cast<std::size_t>(x), stride, row_u, row_v, run);
      k.merge(row_u, row_v, uv + x, run / 2);
    }
    luma(s0, y_plane + std::size_t{d0} * layout.width, width);
    luma(s0 + src_stride, y_plane + std::size_t{d1} * layout.width, width);
  }
  return true;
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
  if (platform_conversion(layout, src.data(), src_stride, dst.data(), sizes, flip)) return true;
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
  QUORVI_ASSERT(row_bytes == 0 || rows <= plane.size() / row_bytes);
  std::uint8_t* base = plane.data();
  for (std::size_t i = 0; i < rows / 2; ++i) {
    std::swap_ranges(base + i * row_bytes, base + (i + 1) * row_bytes, base + (rows - 1 - i) * row_bytes);
  }
}

}  // namespace linux_screen_capture
