/*
 * Turns SPA pods and stream states into plain values and back, holding no state between calls.
 * Offers are built by build_enum_format_pods, which serializes one or two pods per pixel format
 * through a builder over a vector that finish then trims and hands over. An incoming Format goes
 * through decide_format, which combines the fixation, the raw parse and the resulting road into
 * one answer. Serializing and parsing failures come back as empty optionals, while assertions
 * guard what the code itself must keep true.
 */
#include "pipewire_stream/video_formats.h"

#include <spa/param/format-utils.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/format.h>
#include <spa/param/video/raw-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstring>

#include "pipewire_stream/buffer_processing.h"
#include "quorvi/assertion.h"

namespace linux_screen_capture {
namespace {

// The builder gets no overflow callback, so this buffer cannot grow: a pod that needs more makes
// finish return nothing.
constexpr std::size_t ENUM_FORMAT_POD_BYTES = 1024;

// Finishes a builder over `storage`: the complete pod's bytes, or nothing
// when the builder ran out of room.
std::optional<OwnedPodBytes> finish(std::vector<std::uint8_t>& storage, spa_pod_builder& builder, spa_pod* pod) {
  // A builder that runs out of room keeps advancing its offset without writing, so an offset past
  // the size marks a truncated pod even if earlier steps looked fine.
  if (pod == nullptr || builder.state.offset > builder.size) return std::nullopt;
  const std::size_t size = SPA_POD_SIZE(pod);
  QUORVI_ASSERT(size > 0);
  QUORVI_ASSERT(size <= storage.size());
  // The outermost pod starts at offset 0. An inner pod or a second one in the same buffer would
  // fail here, and the trimmed vector would not begin with a pod header.
  QUORVI_ASSERT(reinterpret_cast<std::uint8_t*>(pod) == storage.data());
  storage.resize(size);
  return OwnedPodBytes(std::move(storage));
}

std::size_t count_props(const spa_pod* pod) {
  std::size_t n = 0;
  const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(object, prop) { ++n; }
  return n;
}

// The values of a choice of 64-bit integers, or an empty span. A choice of
// kind None holds its one value and is already fixed: PipeWire wraps every
// value of a negotiated Format that way, and fixing it again would make the
// stream wait for a Format that never comes. It counts as a plain value.
std::span<const std::uint64_t> choice_longs(const spa_pod* value, std::uint32_t* kind) {
  if (value->type != SPA_TYPE_Choice || value->size < sizeof(spa_pod_choice_body)) return {};
  const auto* choice = reinterpret_cast<const spa_pod_choice*>(value);
  if (choice->body.type == SPA_CHOICE_None) return {};
  if (choice->body.child.type != SPA_TYPE_Long || choice->body.child.size != sizeof(std::int64_t)) return {};
  // The size covers the 16-byte choice body and then the values, default first. A default with two
  // alternatives has size 40, and (40 - 16) / 8 gives 3. A choice without values gives 0 and so
  // counts as a plain value.
  const std::size_t count = (value->size - sizeof(spa_pod_choice_body)) / sizeof(std::int64_t);
  *kind = choice->body.type;
  const auto* first = static_cast<const std::uint64_t*>(SPA_POD_CHOICE_VALUES(choice));
  return {first, count};
}

}  // namespace

OwnedPodBytes::OwnedPodBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  // The length test comes first because SPA_POD_SIZE reads the header. The check uses bytes_,
  // since the parameter has already been moved from.
  QUORVI_ASSERT(bytes_.size() >= sizeof(spa_pod) && SPA_POD_SIZE(pod()) == bytes_.size());
}

std::optional<OwnedPodBytes> serialize_video_format_pod(std::uint32_t format,
                                                        std::optional<std::span<const std::uint64_t>> modifiers) {
  std::vector<std::uint8_t> storage(ENUM_FORMAT_POD_BYTES);
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage.data(), static_cast<std::uint32_t>(storage.size()));
  spa_pod_frame object{};
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_id(&builder, format);
  if (modifiers && !modifiers->empty()) {
    spa_pod_frame choice{};
    // MANDATORY keeps a peer that ignores modifiers from matching this pod, which leaves it the
    // plain one. DONT_FIXATE leaves the choice open in the negotiated Format, so that
    // fixate_modifier can settle it.
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                         SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
    // The first value of an Enum choice is its default and not an alternative, so the front entry
    // is written twice: LINEAR, INVALID becomes LINEAR, LINEAR, INVALID.
    spa_pod_builder_long(&builder, static_cast<std::int64_t>(modifiers->front()));  // the default
    for (std::uint64_t modifier : *modifiers) spa_pod_builder_long(&builder, static_cast<std::int64_t>(modifier));
    spa_pod_builder_pop(&builder, &choice);
  }
  {
    spa_pod_frame choice{};
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    // A Range choice is positional: default, minimum, maximum.
    spa_pod_builder_rectangle(&builder, 1920, 1080);
    spa_pod_builder_rectangle(&builder, 16, 16);
    spa_pod_builder_rectangle(&builder, 8192, 8192);
    spa_pod_builder_pop(&builder, &choice);
  }
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
  // A rate of 0/1 stands for a variable frame rate; the range in maxFramerate below carries the
  // actual limit.
  spa_pod_builder_fraction(&builder, 0, 1);
  {
    spa_pod_frame choice{};
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&builder, 30, 1);
    spa_pod_builder_fraction(&builder, 1, 1);
    spa_pod_builder_fraction(&builder, 240, 1);
    spa_pod_builder_pop(&builder, &choice);
  }
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &object));
  auto bytes = finish(storage, builder, pod);
  if (bytes) QUORVI_ASSERT(count_props(bytes->pod()) >= 3);
  return bytes;
}

std::optional<std::vector<OwnedPodBytes>> build_enum_format_pods(bool dmabuf) {
  std::vector<OwnedPodBytes> pods;
  for (std::uint32_t format : OFFERED_VIDEO_FORMATS) {
    if (dmabuf) {
      // The pod with modifiers goes in before the plain one of the same format because earlier
      // pods are preferred. NV12 without modifiers therefore still ranks above BGRA with them.
      auto with = serialize_video_format_pod(format, std::span<const std::uint64_t>(OFFERED_MODIFIERS));
      if (!with) return std::nullopt;
      pods.push_back(std::move(*with));
    }
    auto without = serialize_video_format_pod(format, std::nullopt);
    if (!without) return std::nullopt;
    pods.push_back(std::move(*without));
  }
  QUORVI_ASSERT(pods.size() >= 3 && pods.size() <= 6);
  return pods;
}

bool dmabuf_enabled(const quorvi::EnvVar& value) {
  if (value.state != quorvi::EnvVarState::Present) return true;
  std::string text(quorvi::trim_unicode_whitespace(value.value));
  for (char& c : text) {
    // Folds only A to Z, so the result does not depend on the locale: " OFF " becomes "off" and
    // switches DMA-BUF off.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(text == "0" || text == "no" || text == "off" || text == "false" || text == "disabled");
}

bool dmabuf_enabled_from_env() { return dmabuf_enabled(quorvi::read_env_var(DMABUF_ENV_VAR)); }

bool is_raw_video_format(const spa_pod* format) {
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (format == nullptr || spa_format_parse(format, &media_type, &media_subtype) < 0) return false;
  return media_type == SPA_MEDIA_TYPE_video && media_subtype == SPA_MEDIA_SUBTYPE_raw;
}

std::uint64_t choose_modifier(std::span<const std::uint64_t> candidates) {
  QUORVI_ASSERT(!candidates.empty());
  // The position in the list does not matter for the two known values: {5, INVALID, LINEAR} gives
  // LINEAR and {5, INVALID} gives INVALID, while {5, 7} falls back to 5, the default.
  if (std::find(candidates.begin(), candidates.end(), DRM_FORMAT_MOD_LINEAR_VALUE) != candidates.end()) {
    return DRM_FORMAT_MOD_LINEAR_VALUE;
  }
  if (std::find(candidates.begin(), candidates.end(), DRM_FORMAT_MOD_INVALID_VALUE) != candidates.end()) {
    return DRM_FORMAT_MOD_INVALID_VALUE;
  }
  return candidates.front();
}

std::optional<ModifierFixation> fixate_modifier(const spa_pod* format) {
  if (format == nullptr || !spa_pod_is_object(format)) return std::nullopt;
  const auto* object = reinterpret_cast<const spa_pod_object*>(format);

  // Room for the object as received: fixing a choice only shrinks it.
  std::vector<std::uint8_t> storage(SPA_POD_SIZE(format) + 64);
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage.data(), static_cast<std::uint32_t>(storage.size()));
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, object->body.type, object->body.id);

  bool replaced = false;
  std::uint64_t chosen = 0;
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    std::uint32_t kind = SPA_CHOICE_None;
    // An empty span means "copy unchanged". It covers other properties, a plain modifier and a
    // choice that is already fixed.
    const auto values = prop->key == SPA_FORMAT_VIDEO_modifier ? choice_longs(&prop->value, &kind)
                                                               : std::span<const std::uint64_t>();
    if (!values.empty()) {
      std::array<std::uint64_t, 1 + MODIFIER_COUNT_MAX> candidates{};
      std::size_t n = 0;
      candidates[n++] = values[0];
      // Only in an Enum are the later values alternatives. In a Range or Step they are bounds or a
      // step width, so the default stays the sole candidate.
      if (kind == SPA_CHOICE_Enum) {
        for (std::size_t i = 1; i < values.size() && i <= MODIFIER_COUNT_MAX; ++i) candidates[n++] = values[i];
      }
      QUORVI_ASSERT(n <= 1 + MODIFIER_COUNT_MAX);
      chosen = choose_modifier(std::span<const std::uint64_t>(candidates.data(), n));
      // The received flags are not carried over: DONT_FIXATE has to go, or the modifier would
      // still be marked as open.
      spa_pod_builder_prop(&builder, prop->key, SPA_POD_PROP_FLAG_MANDATORY);
      spa_pod_builder_long(&builder, static_cast<std::int64_t>(chosen));
      replaced = true;
    } else {
      spa_pod_builder_prop(&builder, prop->key, prop->flags);
      // Copies header and body as they are and pads to 8 bytes, the alignment the next property
      // needs.
      spa_pod_builder_raw_padded(&builder, &prop->value, SPA_POD_SIZE(&prop->value));
    }
  }
  // Returning nothing for an unchanged object tells the caller that there is nothing to ask
  // PipeWire for, which ends the negotiation round.
  if (!replaced) return std::nullopt;
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  auto bytes = finish(storage, builder, pod);
  if (!bytes) return std::nullopt;
  return ModifierFixation{std::move(*bytes), chosen};
}

std::optional<NegotiatedFormat> parse_raw_video_format(const spa_pod* format) {
  spa_video_info_raw info;
  // The parser fills in only the properties it finds, so the rest must start at zero.
  std::memset(&info, 0, sizeof(info));
  if (format == nullptr || spa_format_video_raw_parse(format, &info) < 0) return std::nullopt;
  return NegotiatedFormat{info.modifier, info.size.width, info.size.height, static_cast<std::uint32_t>(info.format)};
}

FormatDecision decide_format(std::uint32_t param_id, const spa_pod* param) {
  if (param_id != SPA_PARAM_Format || param == nullptr) return {};
  if (!is_raw_video_format(param)) return {};
  FormatDecision decision{fixate_modifier(param), parse_raw_video_format(param), std::nullopt};
  if (decision.parsed) {
    // The property is looked up in the pod because the parsed modifier cannot tell the cases
    // apart: 0 is both LINEAR and "no modifier".
    const bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr &&
                        dmabuf_road_open(*decision.parsed);
    decision.road = dmabuf ? BufferRoad::DmaBuf : BufferRoad::Memory;
  }
  return decision;
}

std::int32_t error_text_code(std::string_view text) {
  const std::string_view trimmed = quorvi::trim_unicode_whitespace(text);
  std::uint32_t h = 0;
  // The cast to an unsigned byte keeps bytes from 0x80 up from being sign-extended where char is
  // signed. "ab" gives 97 * 31 + 98 = 3105; empty text leaves 0 and so returns -1.
  for (char c : trimmed.substr(0, 8)) h = h * 31u + static_cast<std::uint8_t>(c);
  if (h == 0) return -1;
  return static_cast<std::int32_t>(h);
}

StateListenerStep state_listener_step(pw_stream_state old_state, pw_stream_state new_state, const char* error) {
  StateListenerStep step;
  switch (new_state) {
    case PW_STREAM_STATE_ERROR: {
      std::string text = quorvi::utf8_lossy(error != nullptr ? std::string_view(error) : std::string_view());
      // The code is computed before the next line moves the text away.
      step.machine_event = LinuxCaptureStreamFailed{CaptureFailureReason::StreamError, error_text_code(text)};
      step.lifecycle_event = LifecycleEvent{LIFECYCLE_KIND_ERROR, std::move(text)};
      break;
    }
    case PW_STREAM_STATE_UNCONNECTED:
      // Losing the connection is a failure only once the stream was paused or streaming. After an
      // error just the closing is reported, and a drop while connecting yields no event.
      if (old_state == PW_STREAM_STATE_PAUSED || old_state == PW_STREAM_STATE_STREAMING) {
        step.machine_event = LinuxCaptureStreamFailed{CaptureFailureReason::Disconnected, DISCONNECTED_FAILURE_CODE};
      }
      if (old_state != PW_STREAM_STATE_CONNECTING) step.lifecycle_event = LifecycleEvent{LIFECYCLE_KIND_CLOSED_CLEAN, ""};
      break;
    case PW_STREAM_STATE_STREAMING:
      step.machine_event = LinuxCaptureStarted{};
      break;
    default:
      break;
  }
  return step;
}

}  // namespace linux_screen_capture
