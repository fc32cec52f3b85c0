#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "nv12_packing.h"
#include "quorvi/assertion.h"
#include "support/allocation_count.h"

namespace lsc = linux_screen_capture;
using lsc::Nv12Layout;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The per-pixel formulas, one pixel at a time, as plainly as they read.
Bytes reference_nv12(const Bytes& src, std::uint32_t w, std::uint32_t h, std::uint32_t stride, bool flip,
                     std::uint8_t fill) {
  Bytes out(std::size_t{w} * h + std::size_t{w} * (h / 2), fill);
  auto px = [&](std::uint32_t x, std::uint32_t y, int channel) -> int {
    return src[std::size_t{y} * stride + 4 * std::size_t{x} + channel];
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t dy = flip ? h - 1 - y : y;
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned b = px(x, y, 0), g = px(x, y, 1), r = px(x, y, 2);
      out[std::size_t{dy} * w + x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    const std::uint32_t dj = flip ? h / 2 - 1 - j : j;
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      int avg[3];
      for (int ch = 0; ch < 3; ++ch) {
        avg[ch] = (px(2 * i, 2 * j, ch) + px(2 * i + 1, 2 * j, ch) + px(2 * i, 2 * j + 1, ch) +
                   px(2 * i + 1, 2 * j + 1, ch)) / 4;  // non-negative: truncation is the shift
      }
      const int b = avg[0], g = avg[1], r = avg[2];
      const int u_num = -38 * r - 74 * g + 112 * b + 128;
      const int v_num = 112 * r - 94 * g - 18 * b + 128;
      // Floor division by 256, spelled out rather than shifted.
      auto floor256 = [](int n) { return n >= 0 ? n / 256 : -((-n + 255) / 256); };
      std::uint8_t* row = &out[std::size_t{w} * h + std::size_t{dj} * w];
      row[2 * i] = static_cast<std::uint8_t>(floor256(u_num) + 128);
      row[2 * i + 1] = static_cast<std::uint8_t>(floor256(v_num) + 128);
    }
  }
  return out;
}

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Bytes v(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < v.size(); i += 4) {
    v[i] = b;
    v[i + 1] = g;
    v[i + 2] = r;
    v[i + 3] = 0x5A;
  }
  return v;
}

struct Golden {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

TEST(OwnConversion, GoldenColours) {
  const Golden cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  for (const Golden& c : cases) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " flip=" << flip);
      Bytes dst(6, 0);
      ASSERT_TRUE(lsc::bgra_to_nv12_own({2, 2, 2, 2}, solid(2, 2, c.b, c.g, c.r), 8, dst, flip));
      EXPECT_EQ(dst, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v}));
    }
  }
}

TEST(OwnConversion, FlipPutsTheBottomRowFirst) {
  Bytes src = solid(2, 2, 255, 255, 255);
  for (int i = 8; i < 16; ++i) src[i] = (i % 4 == 3) ? 0xFF : 0;  // bottom row black
  Bytes dst(6, 0);
  ASSERT_TRUE(lsc::bgra_to_nv12_own({2, 2, 2, 2}, src, 8, dst, true));
  EXPECT_EQ(dst[0], 16);
  EXPECT_EQ(dst[1], 16);
  EXPECT_EQ(dst[2], 235);
  EXPECT_EQ(dst[3], 235);
  ASSERT_TRUE(lsc::bgra_to_nv12_own({2, 2, 2, 2}, src, 8, dst, false));
  EXPECT_EQ(dst[0], 235);
  EXPECT_EQ(dst[2], 16);
}

// The own conversion must equal the formulas bit for bit across the widths
// that exercise the vector blocks, their tails and odd columns, with padded
// strides (whose padding must not be read into the picture) and both flips.
// The byte after every chroma row of an odd width must keep its old value.
TEST(OwnConversion, MatchesTheFormulasExactly) {
  std::mt19937 rng(1234);
  const std::uint32_t widths[] = {1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 127, 130, 257, 1921};
  const std::uint32_t heights[] = {2, 4, 6, 10, 34};
  for (std::uint32_t w : widths) {
    for (std::uint32_t h : heights) {
      for (std::uint32_t pad : {0u, 1u, 3u, 64u}) {
        for (bool flip : {false, true}) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << " pad " << pad << " flip " << flip);
          const std::uint32_t stride = 4 * w + pad;
          Bytes src(std::size_t{stride} * h);
          for (auto& b : src) b = static_cast<std::uint8_t>(rng());
          const Bytes want = reference_nv12(src, w, h, stride, flip, 0xC3);
          Bytes got(want.size(), 0xC3);
          ASSERT_TRUE(lsc::bgra_to_nv12_own({w, h, w, w}, src, stride, got, flip));
          ASSERT_EQ(got, want);
          // The system conversion gives the same picture where it falls back
          // (odd widths), and the same luma elsewhere.
          Bytes sys(want.size(), 0xC3);
          ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, src, stride, sys, flip));
          const std::size_t y_bytes = std::size_t{w} * h;
          if (w % 2 != 0) {
            ASSERT_EQ(sys, want);
          } else {
            ASSERT_TRUE(std::equal(sys.begin(), sys.begin() + y_bytes, want.begin()));
          }
        }
      }
    }
  }
}

// Extreme values: every channel at 0 and 255 in all combinations of a 2x2
// block, which reach the ends of the 16-bit intermediate ranges.
TEST(OwnConversion, ExtremeBlocksMatchTheFormulas) {
  const std::uint32_t w = 32, h = 2;  // two vector blocks per row
  for (int pattern = 0; pattern < 64; ++pattern) {
    Bytes src(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = ((pattern >> (i % 6)) & 1) ? 255 : 0;
    const Bytes want = reference_nv12(src, w, h, 4 * w, false, 0);
    Bytes got(want.size(), 0);
    ASSERT_TRUE(lsc::bgra_to_nv12_own({w, h, w, w}, src, 4 * w, got, false));
    ASSERT_EQ(got, want) << "pattern " << pattern;
  }
}

TEST(Bgra, ThePlatformRoutineGivesExactLumaAndChromaWithinOne) {
  std::mt19937 rng(99);
  for (auto [w, h] : {std::pair{2u, 2u}, {64u, 8u}, {130u, 6u}, {640u, 480u}}) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " flip " << flip);
      Bytes src(std::size_t{w} * h * 4);
      for (auto& b : src) b = static_cast<std::uint8_t>(rng());
      const Bytes want = reference_nv12(src, w, h, 4 * w, flip, 0);
      Bytes got(want.size(), 0);
      ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, src, 4 * w, got, flip));
      const std::size_t y_bytes = std::size_t{w} * h;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (i < y_bytes) {
          ASSERT_EQ(got[i], want[i]) << "Y byte " << i;
        } else {
          ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << "UV byte " << i - y_bytes;
        }
      }
    }
  }
}

TEST(Bgra, OddWidthLeavesTheLastChromaByteAndEverythingAfterUntouched) {
  const std::uint32_t w = 5, h = 2;
  const Bytes src = solid(w, h, 10, 200, 30);
  Bytes dst(std::size_t{w} * h + w * (h / 2) + 4, 0xEE);
  ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, src, 4 * w, dst, false));
  const std::size_t uv = std::size_t{w} * h;
  EXPECT_EQ(dst[uv + 4], 0xEE);  // last byte of the only chroma row
  for (std::size_t i = uv + w; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);
  // Width 1: no chroma at all.
  Bytes one(1 * 2 + 1 + 1, 0xEE);
  ASSERT_TRUE(lsc::bgra_to_nv12({1, 2, 1, 1}, solid(1, 2, 0, 0, 0), 4, one, false));
  EXPECT_EQ(one, (Bytes{16, 16, 0xEE, 0xEE}));
}

// Every refusal answers false and leaves the destination as it was.
struct Refusal {
  const char* name;
  std::uint32_t w, h, stride;
  std::size_t src_len, dst_len;
};

TEST(Bgra, RefusesWhatDoesNotFitWithoutWriting) {
  const Refusal cases[] = {
      {"zero width", 0, 2, 16, 64, 64},
      {"zero height", 4, 0, 16, 64, 64},
      {"odd height", 4, 3, 16, 64, 64},
      {"dst one short", 4, 2, 16, 32, 11},
      {"stride below 4 x width", 4, 2, 15, 64, 12},
      {"src one short of stride x height", 4, 2, 20, 39, 12},
      {"src holds the last row but not its padding", 4, 2, 20, 36, 12},
      // width * height * 1.5 overflows 64 bits only for absurd sizes that
      // cannot come with a real destination; the overflow check still runs
      // before any length check could be fooled by a wrapped total.
      {"total overflows", 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 64, 64},
  };
  for (const Refusal& c : cases) {
    for (auto convert : {&lsc::bgra_to_nv12, &lsc::bgra_to_nv12_own}) {
      SCOPED_TRACE(c.name);
      Bytes src(c.src_len, 0x80);
      Bytes dst(c.dst_len, 0x42);
      const Bytes before = dst;
      EXPECT_FALSE(convert({c.w, c.h, c.w, c.w}, src, c.stride, dst, false));
      EXPECT_FALSE(convert({c.w, c.h, c.w, c.w}, src, c.stride, dst, true));
      EXPECT_EQ(dst, before);
    }
  }
}

TEST(Bgra, LongerDestinationIsAcceptedAndItsTailKept) {
  const Bytes src = solid(4, 2, 1, 2, 3);
  Bytes dst(12 + 5, 0x77);
  ASSERT_TRUE(lsc::bgra_to_nv12({4, 2, 4, 4}, src, 16, dst, false));
  for (std::size_t i = 12; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0x77);
  // A source with exactly stride x height bytes (padding of the last row
  // included) is enough.
  Bytes padded(20 * 2, 0);
  EXPECT_TRUE(lsc::bgra_to_nv12({4, 2, 4, 4}, padded, 20, dst, false));
}

TEST(PackNv12, TightSourceIsCopiedAsIs) {
  const std::uint32_t w = 6, h = 4;
  Bytes y(w * h), uv(w * h / 2);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(200 + i);
  Bytes dst(w * h * 3 / 2, 0);
  ASSERT_TRUE(lsc::pack_nv12({w, h, w, w}, y, uv, dst));
  Bytes want = y;
  want.insert(want.end(), uv.begin(), uv.end());
  EXPECT_EQ(dst, want);
}

TEST(PackNv12, StridedRowsLoseTheirPadding) {
  std::mt19937 rng(5);
  for (auto [w, h, ys, uvs] : {std::tuple{64u, 4u, 128u, 64u}, {7u, 6u, 8u, 20u}, {1u, 2u, 1u, 3u}}) {
    Bytes y(std::size_t{ys} * h), uv(std::size_t{uvs} * (h / 2));
    for (auto& b : y) b = static_cast<std::uint8_t>(rng());
    for (auto& b : uv) b = static_cast<std::uint8_t>(rng());
    Bytes want;
    for (std::uint32_t r = 0; r < h; ++r) want.insert(want.end(), y.begin() + r * ys, y.begin() + r * ys + w);
    for (std::uint32_t r = 0; r < h / 2; ++r) want.insert(want.end(), uv.begin() + r * uvs, uv.begin() + r * uvs + w);
    Bytes dst(want.size(), 0);
    ASSERT_TRUE(lsc::pack_nv12({w, h, ys, uvs}, y, uv, dst));
    EXPECT_EQ(dst, want);
  }
}

struct PackRefusal {
  const char* name;
  Nv12Layout layout;
  std::size_t y_len, uv_len, dst_len;
};

TEST(PackNv12, RefusesWhatDoesNotFitWithoutWriting) {
  const PackRefusal cases[] = {
      {"zero width", {0, 2, 4, 4}, 8, 4, 12},
      {"zero height", {4, 0, 4, 4}, 8, 4, 12},
      {"odd height", {4, 3, 4, 4}, 12, 4, 18},
      {"dst one short", {4, 2, 4, 4}, 8, 4, 11},
      {"dst one long", {4, 2, 4, 4}, 8, 4, 13},
      {"y stride below width", {4, 2, 3, 4}, 8, 4, 12},
      {"uv stride below width", {4, 2, 4, 3}, 8, 4, 12},
      {"y plane one short", {4, 2, 6, 4}, 11, 4, 12},
      {"uv plane one short", {4, 2, 4, 6}, 8, 5, 12},
      {"total overflows", {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 8, 4, 12},
  };
  for (const PackRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes y(c.y_len, 1), uv(c.uv_len, 2), dst(c.dst_len, 0x42);
    const Bytes before = dst;
    EXPECT_FALSE(lsc::pack_nv12(c.layout, y, uv, dst));
    EXPECT_EQ(dst, before);
  }
}

TEST(FlipPlaneRows, ReversesRowsAndKeepsTheMiddleAndTheRest) {
  Bytes plane = {1, 1, 2, 2, 3, 3, 9, 9};
  lsc::flip_plane_rows(plane, 2, 3);
  EXPECT_EQ(plane, (Bytes{3, 3, 2, 2, 1, 1, 9, 9}));
  lsc::flip_plane_rows(plane, 4, 2);
  EXPECT_EQ(plane, (Bytes{1, 1, 9, 9, 3, 3, 2, 2}));
  lsc::flip_plane_rows(plane, 2, 1);
  lsc::flip_plane_rows(plane, 2, 0);
  EXPECT_EQ(plane, (Bytes{1, 1, 9, 9, 3, 3, 2, 2}));
  EXPECT_THROW(lsc::flip_plane_rows(plane, 3, 3), quorvi::AssertionFailure);
  EXPECT_EQ(plane, (Bytes{1, 1, 9, 9, 3, 3, 2, 2}));
}

// A stride the platform routine cannot step through in int arithmetic goes
// to the own conversion, with the same picture as a tight stride.
TEST(Bgra, HugeStrideIsConvertedByTheOwnConversion) {
  const std::uint32_t w = 4, h = 2, stride = 0x40000000;  // INT_MAX / 2 + 1
  const std::size_t len = std::size_t{stride} * h;  // the last row's padding counts too
  // Only the first 16 bytes of each row are ever touched; the pages in
  // between are never faulted in.
  struct Mapping {
    void* addr;
    std::size_t len;
    ~Mapping() {
      if (addr != MAP_FAILED) ::munmap(addr, len);
    }
    std::uint8_t* get() const { return static_cast<std::uint8_t*>(addr); }
  } src{::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0), len};
  ASSERT_NE(src.addr, MAP_FAILED);
  Bytes tight = solid(w, h, 40, 90, 200);
  std::memcpy(src.get(), tight.data(), 16);
  std::memcpy(src.get() + stride, tight.data() + 16, 16);
  Bytes dst(12, 0);
  ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, {src.get(), len}, stride, dst, false));
  EXPECT_EQ(dst, reference_nv12(tight, w, h, 4 * w, false, 0));
}

// The picture libyuv's own ARGBToNV12 makes, flipped afterwards the way
// the conversion did when it called it.
Bytes libyuv_nv12(const Bytes& src, std::uint32_t w, std::uint32_t h, std::uint32_t stride, bool flip) {
  Bytes out(std::size_t{w} * h + std::size_t{w} * (h / 2), 0);
  const int wi = static_cast<int>(w);
  EXPECT_EQ(libyuv::ARGBToNV12(src.data(), static_cast<int>(stride), out.data(), wi, out.data() + std::size_t{w} * h,
                               wi, wi, static_cast<int>(h)),
            0);
  if (flip) {
    lsc::flip_plane_rows(std::span(out).first(std::size_t{w} * h), w, h);
    lsc::flip_plane_rows(std::span(out).subspan(std::size_t{w} * h), w, h / 2);
  }
  return out;
}

// libyuv's CPU features limited for a scope, all of them back after.
class CpuFeatures {
 public:
  explicit CpuFeatures(int mask) { libyuv::MaskCpuFlags(mask); }
  ~CpuFeatures() { libyuv::MaskCpuFlags(-1); }
  CpuFeatures(const CpuFeatures&) = delete;
  CpuFeatures& operator=(const CpuFeatures&) = delete;
};

// Every kernel set libyuv can be limited to on this architecture, from all
// the CPU has down to plain C.
struct Features {
  const char* name;
  int mask;
};
const Features kFeatureLimits[] = {
#if defined(__x86_64__)
    {"every feature", -1},
    {"no AVX2", ~libyuv::kCpuHasAVX2},
    {"no AVX2 nor SSSE3", ~(libyuv::kCpuHasAVX2 | libyuv::kCpuHasSSSE3)},
#elif defined(__aarch64__)
    {"NEON", -1},
#endif
    {"no vector kernel", libyuv::kCpuInitialized},
};

// bgra_to_nv12 runs libyuv's row kernels itself, picking them as
// ARGBToNV12 does: with every kernel libyuv can be limited to, the bytes are
// the ones ARGBToNV12 gives, for widths on either side of each vector step
// and of the runs the chroma is made in, with padded strides, flipped or not.
TEST(Bgra, SameBytesAsLibyuvsWholePictureRoutineWithEveryKernel) {
  const std::uint32_t widths[] = {2, 14, 16, 18, 30, 32, 34, 64, 66, 130, 2050, 4094, 4096, 4098, 8226};
  std::mt19937 rng(77);
  for (const Features& f : kFeatureLimits) {
    const CpuFeatures limited(f.mask);
    for (std::uint32_t w : widths) {
      for (std::uint32_t h : {2u, 6u}) {
        for (std::uint32_t pad : {0u, 20u}) {
          for (bool flip : {false, true}) {
            SCOPED_TRACE(testing::Message() << f.name << ": " << w << "x" << h << " pad " << pad << " flip " << flip);
            const std::uint32_t stride = 4 * w + pad;
            Bytes src(std::size_t{stride} * h);
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            const Bytes want = libyuv_nv12(src, w, h, stride, flip);
            Bytes got(want.size(), 0xC3);
            ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, src, stride, got, flip));
            ASSERT_EQ(got, want);
          }
        }
      }
    }
  }
}

// `size` bytes that end where an inaccessible page begins: a read or a write
// one byte past them faults.
class FlushAgainstGuard {
 public:
  explicit FlushAgainstGuard(std::size_t size) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page - 1) / page * page;
    len_ = body + page;
    base_ = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QUORVI_ASSERT(base_ != MAP_FAILED);
    QUORVI_ASSERT(::mprotect(static_cast<std::uint8_t*>(base_) + body, page, PROT_NONE) == 0);
    data_ = static_cast<std::uint8_t*>(base_) + (body - size);
  }
  ~FlushAgainstGuard() { ::munmap(base_, len_); }
  FlushAgainstGuard(const FlushAgainstGuard&) = delete;
  FlushAgainstGuard& operator=(const FlushAgainstGuard&) = delete;
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::size_t len_ = 0;
  void* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// A vector kernel run on a width that is not a multiple of its step reads
// and writes whole steps: the conversion must never go past the last source
// row or the end of the picture, which a peer's buffer may end at. A width
// that is a multiple of a step but not of twice it (8 to 64 pixels, or pairs
// for the chroma interleaving, also after a whole chroma run) is where a
// plain kernel whose own step is larger than the one assumed would overrun.
// libyuv is not instrumented, so only the guard pages see its kernels do it.
TEST(Bgra, TouchesNothingPastTheSourceOrThePicture) {
  std::mt19937 rng(3);
  const std::uint32_t widths[] = {2, 18, 34, 66, 2050, 4098, 8226, 16, 24, 32, 48, 64, 96, 192, 4096 + 48};
  for (const Features& f : kFeatureLimits) {
    const CpuFeatures limited(f.mask);
    for (std::uint32_t w : widths) {
      for (bool flip : {false, true}) {
        SCOPED_TRACE(testing::Message() << f.name << ": " << w << " flip " << flip);
        const std::uint32_t h = 4;
        FlushAgainstGuard src(std::size_t{w} * h * 4);
        for (auto& b : src.bytes()) b = static_cast<std::uint8_t>(rng());
        const Bytes copy(src.bytes().begin(), src.bytes().end());
        FlushAgainstGuard dst(lsc::tight_nv12_bytes(w, h));
        ASSERT_TRUE(lsc::bgra_to_nv12({w, h, w, w}, src.bytes(), 4 * w, dst.bytes(), flip));
        EXPECT_EQ(Bytes(dst.bytes().begin(), dst.bytes().end()), libyuv_nv12(copy, w, h, 4 * w, flip));
      }
    }
  }
}

// No conversion touches the heap once the process is warm (libyuv reads the
// CPU's features on first use): every road of bgra_to_nv12 (libyuv's kernels
// over one or several chroma runs, the own conversion for an odd width, each
// flipped or not) and of pack_nv12.
TEST(Conversions, AllocateNothingPerFrame) {
  if (const char* why = quorvi_test::allocation_count_unavailable(); *why != '\0') GTEST_SKIP() << why;
  // The count sees what another shared library allocates.
  EXPECT_GE(quorvi_test::counted_calls_of_a_library_allocation(), 1u);
  struct Picture {
    std::uint32_t w, h, stride;
  };
  const Picture pictures[] = {{1920, 4, 1920 * 4}, {8226, 2, 8226 * 4 + 64}, {130, 6, 130 * 4}, {33, 4, 33 * 4}};
  for (const Picture& p : pictures) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << p.w << "x" << p.h << " flip " << flip);
      const Bytes src(std::size_t{p.stride} * p.h, 0x5C);
      Bytes dst(lsc::tight_nv12_bytes(p.w, p.h), 0);
      const Nv12Layout layout{p.w, p.h, p.w, p.w};
      ASSERT_TRUE(lsc::bgra_to_nv12(layout, src, p.stride, dst, flip));  // warm
      const quorvi_test::AllocationCount count;
      ASSERT_TRUE(lsc::bgra_to_nv12(layout, src, p.stride, dst, flip));
      ASSERT_TRUE(lsc::bgra_to_nv12_own(layout, src, p.stride, dst, flip));
      EXPECT_EQ(count.calls(), 0u);
    }
  }
  const std::uint32_t w = 64, h = 4;
  const Bytes y(std::size_t{w + 8} * h, 1), uv(std::size_t{w + 8} * (h / 2), 2);
  Bytes dst(lsc::tight_nv12_bytes(w, h), 0);
  const quorvi_test::AllocationCount count;
  ASSERT_TRUE(lsc::pack_nv12({w, h, w, w}, y, uv, dst));
  ASSERT_TRUE(lsc::pack_nv12({w, h, w + 8, w + 8}, y, uv, dst));
  EXPECT_EQ(count.calls(), 0u);
}

}  // namespace
