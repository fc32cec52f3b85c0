// Converting a host-mapped texture to NV12 on the CPU, once per frame tick:
// 8-bit BGRA straight from the mapping, every other format through a BGRA
// staging picture (10-bit with an ST 2084 tone-mapping path for HDR10
// textures, 16-bit, half-float).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "game_capture/diagnostics.h"
#include "game_capture/texture_import.h"
#include "pipewire_stream/video_frame.h"

namespace linux_screen_capture::game_capture {

inline constexpr std::uint32_t VK_COLOR_SPACE_HDR10_ST2084 = 1000104008;

// Writes B, G, R, A for 10-bit components `r`, `g`, `b` and 2-bit `alpha`
// into row[position..position+4) of a row of `row_len` bytes. `hdr`
// selects the ST 2084 decode, Reinhard tone map and sRGB encode.
void write_10bit_bgra(std::uint8_t* row, std::size_t row_len, std::size_t position, std::uint16_t r, std::uint16_t g,
                      std::uint16_t b, std::uint8_t alpha, bool hdr);

// The staging byte of a half-float colour channel (`hdr`: Reinhard first)
// and of a half-float alpha channel.
std::uint8_t half_float_color_byte(std::uint16_t half, bool hdr);
std::uint8_t half_float_alpha_byte(std::uint16_t half);
// The staging byte of a 16-bit channel.
inline std::uint8_t unorm16_byte(std::uint16_t v) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255 + 32767) / 65535);
}

// Staging bytes a fill writes between two stop checks: a fraction of a
// millisecond of conversion, whatever the texture's shape (one row of the
// widest texture is 16 MiB).
inline constexpr std::uint64_t STAGING_BYTES_PER_STOP_CHECK = std::uint64_t{1} << 20;

// What a staging fill asks whether a stop wants its frame given up: before
// its first byte and then before every further STAGING_BYTES_PER_STOP_CHECK.
// Borrows `context` for the call; without `ask` it never stops.
struct StopCheck {
  bool (*ask)(const void* context) = nullptr;
  const void* context = nullptr;

  bool requested() const { return ask != nullptr && ask(context); }
  // The server thread's: a stop is asked for once `running` is false.
  static StopCheck when_cleared(const std::atomic<bool>& running);
};

// Borrows `texture` (its staging picture is written) for the call. Answers
// the frame to deliver, or nothing when it was dropped (counted in the
// diagnostics). The frame's DMA-BUF descriptors are borrowed from the
// texture. `stop` is asked while the staging picture is filled: once it
// asks for a stop the frame is given up, neither delivered nor counted, so
// that a stop never waits for the whole of a large conversion.
std::optional<VideoFrame> convert_host_mapped_frame(MappedTexture& texture, std::uint64_t timestamp_us,
                                                    const SharedGameCaptureDiagnostics& diagnostics,
                                                    StopCheck stop = {});

}  // namespace linux_screen_capture::game_capture
