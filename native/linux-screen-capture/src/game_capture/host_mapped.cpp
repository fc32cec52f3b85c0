#include "game_capture/host_mapped.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "nv12_packing.h"
#include "quorvi/assertion.h"

namespace linux_screen_capture::game_capture {
namespace {

constexpr std::uint32_t fourcc_code(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 |
         static_cast<std::uint32_t>(d) << 24;
}

constexpr std::uint32_t XR24 = fourcc_code('X', 'R', '2', '4'), AR24 = fourcc_code('A', 'R', '2', '4'),
                        XB24 = fourcc_code('X', 'B', '2', '4'), AB24 = fourcc_code('A', 'B', '2', '4'),
                        XR30 = fourcc_code('X', 'R', '3', '0'), AR30 = fourcc_code('A', 'R', '3', '0'),
                        XB30 = fourcc_code('X', 'B', '3', '0'), AB30 = fourcc_code('A', 'B', '3', '0'),
                        XB48 = fourcc_code('X', 'B', '4', '8'), AB48 = fourcc_code('A', 'B', '4', '8'),
                        XB4H = fourcc_code('X', 'B', '4', 'H'), AB4H = fourcc_code('A', 'B', '4', 'H');

bool is_staged_format(std::uint32_t f) {
  return f == AB24 || f == XB24 || f == AR30 || f == XR30 || f == AB30 || f == XB30 || f == AB48 || f == XB48 ||
         f == AB4H || f == XB4H;
}

float srgb_encode(float c) {
  c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
  return std::clamp(c, 0.0f, 1.0f);
}

std::uint8_t unit_to_byte(float c) {
  const float v = c * 255.0f + 0.5f;
  return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

std::uint8_t reinhard_srgb_byte(float linear) {
  float c = std::max(linear, 0.0f);
  c = c / (c + 1.0f);
  return unit_to_byte(srgb_encode(std::clamp(c, 0.0f, 1.0f)));
}

std::uint8_t hdr10_component_byte(std::uint16_t v) {
  const float x = std::min(static_cast<float>(v) / 1023.0f, 1.0f);
  const double e = std::pow(static_cast<double>(x), 0.012683313515655966);
  const double d = 18.8515625 - 18.6875 * e;
  const double linear = d <= 0.0 ? 0.0 : std::pow(std::max(e - 0.8359375, 0.0) / d, 6.277394636015326);
  return reinhard_srgb_byte(static_cast<float>(linear) * 125.0f);
}

// Every 10-bit code maps to one byte, so each path is a table computed once
// (the HDR path is two pow calls per code) and shared by every texture.
struct TenBitTables {
  std::array<std::uint8_t, 1024> sdr{};
  std::array<std::uint8_t, 1024> hdr{};
  TenBitTables() {
    for (std::uint32_t v = 0; v < 1024; ++v) {
      sdr[v] = static_cast<std::uint8_t>((v * 255 + 511) / 1023);
      hdr[v] = hdr10_component_byte(static_cast<std::uint16_t>(v));
    }
  }
};

const TenBitTables& ten_bit_tables() {
  static const TenBitTables tables;
  return tables;
}

float decode_half(std::uint16_t h) {
  const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 31) return mantissa == 0 ? sign * 65504.0f : 0.0f;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f, exponent - 15);
}

std::uint8_t half_color_byte_direct(std::uint16_t h, bool hdr) {
  float c = decode_half(h);
  if (hdr) {
    c = std::max(c, 0.0f);
    c = c / (c + 1.0f);
  }
  return unit_to_byte(srgb_encode(std::clamp(c, 0.0f, 1.0f)));
}

std::uint8_t half_alpha_byte_direct(std::uint16_t h) { return unit_to_byte(std::clamp(decode_half(h), 0.0f, 1.0f)); }

// One byte per half-float code and path: 3 x 64 KiB, computed on first use.
struct HalfTables {
  std::array<std::uint8_t, 65536> sdr{};
  std::array<std::uint8_t, 65536> hdr{};
  std::array<std::uint8_t, 65536> alpha{};
  HalfTables() {
    for (std::uint32_t h = 0; h < 65536; ++h) {
      const auto code = static_cast<std::uint16_t>(h);
      sdr[h] = half_color_byte_direct(code, false);
      hdr[h] = half_color_byte_direct(code, true);
      alpha[h] = half_alpha_byte_direct(code);
    }
  }
};

const HalfTables& half_tables() {
  static const HalfTables tables;
  return tables;
}

// Little-endian loads; on little-endian hosts (x86-64, 64-bit Arm) a plain
// unaligned load, which lets the row loops vectorise.
std::uint16_t read_u16(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t read_u32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Begins CPU access on construction and ends it exactly once, on end() or
// on destruction, so that every path that drops the frame ends it too.
// Results are ignored: a descriptor that is no DMA-BUF (or a driver without
// sync) simply refuses, and the reads go on unbracketed.
class CpuAccess {
 public:
  explicit CpuAccess(int fd) : fd_(fd) { sync(DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ); }
  CpuAccess(const CpuAccess&) = delete;
  CpuAccess& operator=(const CpuAccess&) = delete;
  ~CpuAccess() { end(); }
  void end() {
    if (fd_ < 0) return;
    sync(DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ);
    fd_ = -1;
  }

 private:
  void sync(std::uint64_t flags) const {
    dma_buf_sync arg{};
    arg.flags = flags;
    [[maybe_unused]] const int rc = ::ioctl(fd_, DMA_BUF_IOCTL_SYNC, &arg);
  }
  int fd_;
};

void put_bgra(std::uint8_t* __restrict out, std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t word = b | g << 8 | r << 16 | a << 24;
    std::memcpy(out, &word, 4);
  } else {
    out[0] = static_cast<std::uint8_t>(b), out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(r), out[3] = static_cast<std::uint8_t>(a);
  }
}

// One staging row of `width` pixels from one source row. The pointers never
// overlap (the staging picture is our own), which lets the compiler keep
// the tables in registers and write whole pixels. Out of line: inlined into
// the fill's loop over row pieces, the half-float path ran a quarter slower.
[[gnu::noinline]] void fill_row(std::uint32_t fourcc, bool hdr, const std::uint8_t* __restrict in,
                                std::uint8_t* __restrict out, std::size_t width) {
  switch (fourcc) {
    case AB24:
    case XB24:
      for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) put_bgra(out, in[2], in[1], in[0], in[3]);
      return;
    case AR30:
    case XR30:
    case AB30:
    case XB30: {
      // R in bits 0-9 for the XBGR layouts, in bits 20-29 for XRGB.
      const unsigned r_shift = fourcc == AB30 || fourcc == XB30 ? 0 : 20;
      const unsigned b_shift = 20 - r_shift;
      if (!hdr) {
        // Plain arithmetic, so the compiler can widen the loop.
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint32_t p = read_u32(in + 4 * x);
          const auto to8 = [](std::uint32_t v) { return (v * 255 + 511) / 1023; };
          put_bgra(out + 4 * x, to8((p >> b_shift) & 0x3ff), to8((p >> 10) & 0x3ff), to8((p >> r_shift) & 0x3ff),
                   (p >> 30) * 85);
        }
        return;
      }
      const std::uint8_t* __restrict lut = ten_bit_tables().hdr.data();
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t p = read_u32(in + 4 * x);
        put_bgra(out + 4 * x, lut[(p >> b_shift) & 0x3ff], lut[(p >> 10) & 0x3ff], lut[(p >> r_shift) & 0x3ff],
                 (p >> 30) * 85);
      }
      return;
    }
    case AB48:
    case XB48:
      for (std::size_t x = 0; x < width; ++x, in += 8, out += 4) {
        put_bgra(out, unorm16_byte(read_u16(in + 4)), unorm16_byte(read_u16(in + 2)), unorm16_byte(read_u16(in)),
                 unorm16_byte(read_u16(in + 6)));
      }
      return;
    case AB4H:
    case XB4H: {
      const HalfTables& tables = half_tables();
      const std::uint8_t* __restrict color = hdr ? tables.hdr.data() : tables.sdr.data();
      const std::uint8_t* __restrict alpha = tables.alpha.data();
      for (std::size_t x = 0; x < width; ++x, in += 8, out += 4) {
        put_bgra(out, color[read_u16(in + 4)], color[read_u16(in + 2)], color[read_u16(in)], alpha[read_u16(in + 6)]);
      }
      return;
    }
    default:
      QUORVI_ASSERT(false && "host-mapped import accepts no other format");
  }
}

// Failed: a format without a staging picture, or a source row outside the
// source; the frame is dropped. Stopped: given up for a stop.
enum class Fill : std::uint8_t { Done, Failed, Stopped };

// Fills the staging picture. Rows are filled in pieces where a stop check
// falls inside one, so that the checks follow the bytes written, not the
// rows: a wide, short texture is checked as often as a square one.
Fill fill_staging(MappedTexture& t, std::span<const std::uint8_t> src, const StopCheck& stop) {
  const std::uint64_t width = t.width;
  const std::uint64_t height = t.height;
  const std::uint32_t fourcc = t.fourcc;
  const std::uint64_t bpp = fourcc == XB48 || fourcc == AB48 || fourcc == XB4H || fourcc == AB4H ? 8 : 4;
  const std::uint64_t row_out = width * 4;
  if (!is_staged_format(fourcc)) return Fill::Failed;
  // The import reserved exactly one picture of the texture's even size, and
  // every row below is written whole before the NV12 conversion reads any.
  QUORVI_ASSERT(height != 0 && t.staging.size() % height == 0 && t.staging.size() / height == row_out);
  const bool hdr = t.color_space == VK_COLOR_SPACE_HDR10_ST2084;
  const std::uint64_t span = width * bpp;
  constexpr std::uint64_t PIXELS_PER_STOP_CHECK = STAGING_BYTES_PER_STOP_CHECK / 4;
  if (stop.requested()) return Fill::Stopped;
  std::uint64_t pixels_before_check = PIXELS_PER_STOP_CHECK;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t source_row = t.flip ? height - 1 - y : y;
    if (t.stride != 0 && source_row > std::numeric_limits<std::uint64_t>::max() / t.stride) return Fill::Failed;
    const std::uint64_t start = source_row * t.stride;
    if (start > src.size() || span > src.size() - start) return Fill::Failed;
    const std::uint8_t* in = src.data() + start;
    std::uint8_t* out = t.staging.data() + y * row_out;
    for (std::uint64_t x = 0; x < width;) {
      if (pixels_before_check == 0) {
        if (stop.requested()) return Fill::Stopped;
        pixels_before_check = PIXELS_PER_STOP_CHECK;
      }
      const std::uint64_t n = std::min(width - x, pixels_before_check);
      fill_row(fourcc, hdr, in + x * bpp, out + x * 4, static_cast<std::size_t>(n));
      x += n;
      pixels_before_check -= n;
    }
  }
  return Fill::Done;
}

void count_dropped(const SharedGameCaptureDiagnostics& diagnostics) {
  auto guard = diagnostics->lock();
  guard->droppedFrameCounter = saturating_add(guard->droppedFrameCounter, 1);
}

}  // namespace

void write_10bit_bgra(std::uint8_t* row, std::size_t row_len, std::size_t position, std::uint16_t r, std::uint16_t g,
                      std::uint16_t b, std::uint8_t alpha, bool hdr) {
  if (position > row_len || row_len - position < 4) return;
  const auto& lut = hdr ? ten_bit_tables().hdr : ten_bit_tables().sdr;
  row[position] = lut[b & 0x3ff];
  row[position + 1] = lut[g & 0x3ff];
  row[position + 2] = lut[r & 0x3ff];
  row[position + 3] = static_cast<std::uint8_t>((alpha & 3) * 85);
}

std::uint8_t half_float_color_byte(std::uint16_t half, bool hdr) {
  return hdr ? half_tables().hdr[half] : half_tables().sdr[half];
}

std::uint8_t half_float_alpha_byte(std::uint16_t half) { return half_tables().alpha[half]; }

StopCheck StopCheck::when_cleared(const std::atomic<bool>& running) {
  return {[](const void* flag) {
            return !static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire);
          },
          &running};
}

std::optional<VideoFrame> convert_host_mapped_frame(MappedTexture& texture, std::uint64_t timestamp_us,
                                                    const SharedGameCaptureDiagnostics& diagnostics, StopCheck stop) {
  CpuAccess access(texture.plane_fds[0]);
  const std::uint64_t w = texture.width, h = texture.height;
  const bool usable = texture.map_addr != nullptr && texture.map_len >= texture.offset && w != 0 && h != 0 &&
                      h % 2 == 0 && w <= std::numeric_limits<std::uint64_t>::max() / h / 3 && texture.pool;
  if (!usable) {
    access.end();
    count_dropped(diagnostics);
    return std::nullopt;
  }
  const std::uint64_t nv12_bytes = w * h * 3 / 2;
  std::optional<PooledFrameBuffer> buffer = texture.pool->try_acquire();
  if (!buffer || nv12_bytes > buffer->buffer_mut().size()) {
    access.end();
    buffer.reset();
    count_dropped(diagnostics);
    return std::nullopt;
  }
  const std::span<const std::uint8_t> source(texture.map_addr + texture.offset,
                                             static_cast<std::size_t>(texture.map_len - texture.offset));
  const Nv12Layout layout{texture.width, texture.height, texture.width, texture.width};
  const std::span<std::uint8_t> destination = buffer->buffer_mut().first(static_cast<std::size_t>(nv12_bytes));
  bool converted = false;
  if (texture.fourcc == AR24 || texture.fourcc == XR24) {
    converted = texture.stride <= std::numeric_limits<std::uint32_t>::max() &&
                bgra_to_nv12(layout, source, static_cast<std::uint32_t>(texture.stride), destination, texture.flip);
  } else {
    const Fill fill = fill_staging(texture, source, stop);
    if (fill == Fill::Stopped) {
      access.end();
      return std::nullopt;  // the buffer goes back to the pool; nothing was lost that a sink would have had
    }
    converted = fill == Fill::Done &&
                bgra_to_nv12(layout, texture.staging.bytes(), texture.width * 4, destination, false);
  }
  access.end();
  if (!converted) {
    buffer.reset();
    count_dropped(diagnostics);
    return std::nullopt;
  }
  buffer->set_len(static_cast<std::size_t>(nv12_bytes));

  VideoFrame frame;
  frame.data = VideoFrameData(std::move(*buffer));
  frame.dmabuf = dmabuf_part_of(texture);
  frame.timestamp_us = timestamp_us;
  frame.width = texture.width;
  frame.height = texture.height;
  frame.y_stride = texture.width;
  frame.uv_stride = texture.width;
  return frame;
}

}  // namespace linux_screen_capture::game_capture
