// What the stream offers and how it reads what PipeWire answers: the
// EnumFormat pods, the format listener's modifier fixation and raw-video
// parse, the state listener's table, and the DMA-BUF switch. Pure functions
// over pods and states, so they are testable without a daemon; the loop
// thread (loop_thread.cpp) wires them to PipeWire.
#pragma once

#include <pipewire/stream.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_state.h"
#include "pipewire_stream/stream_records.h"
#include "quorvi/utf8.h"

namespace linux_screen_capture {

inline constexpr std::uint32_t SPA_VIDEO_FORMAT_ID_BGRX = 8;
inline constexpr std::uint32_t SPA_VIDEO_FORMAT_ID_BGRA = 12;
inline constexpr std::uint32_t SPA_VIDEO_FORMAT_ID_NV12 = 23;

inline constexpr std::uint64_t DRM_FORMAT_MOD_LINEAR_VALUE = 0;
inline constexpr std::uint64_t DRM_FORMAT_MOD_INVALID_VALUE = 0x00ffffffffffffffULL;
inline constexpr std::size_t MODIFIER_COUNT_MAX = 16;

// Offered in this order of preference.
inline constexpr std::uint32_t OFFERED_VIDEO_FORMATS[] = {SPA_VIDEO_FORMAT_ID_NV12, SPA_VIDEO_FORMAT_ID_BGRA,
                                                          SPA_VIDEO_FORMAT_ID_BGRX};
inline constexpr std::uint64_t OFFERED_MODIFIERS[] = {DRM_FORMAT_MOD_LINEAR_VALUE, DRM_FORMAT_MOD_INVALID_VALUE};

inline constexpr const char* DMABUF_ENV_VAR = "QUORVI_SCREEN_CAPTURE_DMABUF";

// The serialized bytes of one complete SPA pod.
class OwnedPodBytes {
 public:
  explicit OwnedPodBytes(std::vector<std::uint8_t> bytes);
  const spa_pod* pod() const { return reinterpret_cast<const spa_pod*>(bytes_.data()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One EnumFormat object for `format` (an SPA video format id): media type
// video, subtype raw, the format, with `modifiers` a mandatory,
// not-to-be-fixated Enum choice whose default is the first entry, size
// 1920x1080 in 16x16..8192x8192, framerate 0/1 and maxFramerate 30/1 in
// 1/1..240/1. Nothing when the serializer fails.
std::optional<OwnedPodBytes> serialize_video_format_pod(std::uint32_t format,
                                                        std::optional<std::span<const std::uint64_t>> modifiers);

// The pods handed to the stream connection: with DMA-BUF each format first
// with the offered modifiers, then without (six); without DMA-BUF the three
// plain ones. Nothing when one fails.
std::optional<std::vector<OwnedPodBytes>> build_enum_format_pods(bool dmabuf);

// Unset, not Unicode, empty after trimming or any other value: on;
// "0", "no", "off", "false", "disabled" (trimmed, ASCII case-insensitive): off.
bool dmabuf_enabled(const quorvi::EnvVar& value);
bool dmabuf_enabled_from_env();

// True when `format` parses as media type video, subtype raw.
bool is_raw_video_format(const spa_pod* format);

// LINEAR if among the candidates (the default, then for an Enum choice at
// most its first MODIFIER_COUNT_MAX alternatives), else INVALID if among
// them, else the default.
std::uint64_t choose_modifier(std::span<const std::uint64_t> candidates);

struct ModifierFixation {
  OwnedPodBytes pod;      // the same object with every modifier choice fixed
  std::uint64_t modifier;  // the modifier chosen
};

// The format listener's fixation over a Format pod: every modifier property
// whose value is a choice of 64-bit integers becomes the plain chosen value
// with the MANDATORY flag alone. Nothing when no property was replaced or
// the pod is not an object or does not serialize again.
std::optional<ModifierFixation> fixate_modifier(const spa_pod* format);

// The raw video information of a Format: modifier (0 without a modifier
// property), size and format. Nothing when it does not parse.
std::optional<NegotiatedFormat> parse_raw_video_format(const spa_pod* format);

// The road a Format's buffers take. DmaBuf only when the Format carries a
// modifier (its buffers are DMA-BUFs) and its size and format let the buffer
// callback hand them on as such; anything else is copied through staging.
enum class BufferRoad : std::uint8_t { Memory, DmaBuf };

// What the format listener does with a parameter: nothing, ask PipeWire to
// fix the modifier (fixation; on success only the modifier changes), the
// raw parse to fall back on when that is impossible or refused, and the road
// the Format's buffers will take (known whenever the pod parses).
struct FormatDecision {
  std::optional<ModifierFixation> fixation;
  std::optional<NegotiatedFormat> parsed;
  std::optional<BufferRoad> road;
};
FormatDecision decide_format(std::uint32_t param_id, const spa_pod* param);

// ---------------------------------------------------------------------------
// State listener

// The first 8 bytes of the trimmed text hashed as h = h * 31 + b (wrapping,
// 32-bit); -1 when h is 0.
std::int32_t error_text_code(std::string_view text);

// The code a Disconnected failure carries: a disconnection has no error
// text to hash. Stored with the failure only; nothing reads it back.
inline constexpr std::int32_t DISCONNECTED_FAILURE_CODE = 0;

struct LifecycleEvent {
  std::string_view kind;
  std::string detail;
  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};

struct StateListenerStep {
  std::optional<LinuxCaptureEvent> machine_event;
  std::optional<LifecycleEvent> lifecycle_event;
};

// The state listener's table. `error` may be null (counts as empty);
// invalid UTF-8 in it is replaced.
StateListenerStep state_listener_step(pw_stream_state old_state, pw_stream_state new_state, const char* error);

}  // namespace linux_screen_capture
