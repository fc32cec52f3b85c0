/*
 * Checks how video formats are offered to PipeWire and settled, and how stream state changes
 * become events. read_object turns a pod into comparable Prop values; expected_enum_format lists
 * what the offered pods must hold, and build_format makes the input for decide_format. A decision
 * is tested for a modifier to settle (fixation), a finished format (parsed) and the kind of
 * buffers it brings (road). The last tests run state_listener_step over a table of state pairs.
 */
#include "pipewire_stream/video_formats.h"

#include <gtest/gtest.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/format.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <vector>

using namespace linux_screen_capture;

namespace {

constexpr std::uint64_t LINEAR = DRM_FORMAT_MOD_LINEAR_VALUE;
constexpr std::uint64_t INVALID = DRM_FORMAT_MOD_INVALID_VALUE;
constexpr std::uint32_t MANDATORY = SPA_POD_PROP_FLAG_MANDATORY;
constexpr std::uint32_t DONT_FIXATE = SPA_POD_PROP_FLAG_DONT_FIXATE;
// SPA_CHOICE_None is a real choice kind with the value 0, so a plain value needs a marker outside
// the SPA range to stay distinct from it.
constexpr std::uint32_t NO_CHOICE = 0xffffffff;

// One property read back from a pod: key, flags, choice kind (NO_CHOICE for
// a plain value), value type and the values as 64-bit words (rectangles and
// fractions as two words each).
struct Prop {
  std::uint32_t key;
  std::uint32_t flags;
  std::uint32_t choice;
  std::uint32_t type;
  std::vector<std::uint64_t> values;
  // Compares the values in order, so a pod with the same alternatives in another order does not
  // match.
  friend bool operator==(const Prop&, const Prop&) = default;
};

// GoogleTest finds this operator through Prop's namespace and prints a readable property when a
// comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Prop& p) {
  os << "{key " << p.key << " flags " << p.flags << " choice " << p.choice << " type " << p.type << " values";
  for (auto v : p.values) os << ' ' << v;
  return os << '}';
}

// Widens count elements, not words, to 64 bits: three rectangles give six words, three longs give
// three. An unknown type records a failure that does not stop the test and adds nothing to the
// result.
std::vector<std::uint64_t> words(std::uint32_t type, const void* body, std::size_t count) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    switch (type) {
      case SPA_TYPE_Id:
        out.push_back(static_cast<const std::uint32_t*>(body)[i]);
        break;
      case SPA_TYPE_Long:
        out.push_back(static_cast<const std::uint64_t*>(body)[i]);
        break;
      case SPA_TYPE_Rectangle: {
        const auto& r = static_cast<const spa_rectangle*>(body)[i];
        out.insert(out.end(), {r.width, r.height});
        break;
      }
      case SPA_TYPE_Fraction: {
        const auto& f = static_cast<const spa_fraction*>(body)[i];
        out.insert(out.end(), {f.num, f.denom});
        break;
      }
      default:
        ADD_FAILURE() << "unexpected value type " << type;
    }
  }
  return out;
}

struct Object {
  std::uint32_t type;
  std::uint32_t id;
  std::vector<Prop> props;
};

// Keeps the properties in pod order, which the tests rely on when they compare lists or walk two
// objects by index.
Object read_object(const spa_pod* pod) {
  EXPECT_TRUE(spa_pod_is_object(pod));
  const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
  Object out{object->body.type, object->body.id, {}};
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    const spa_pod* v = &prop->value;
    if (v->type == SPA_TYPE_Choice) {
      const auto* choice = reinterpret_cast<const spa_pod_choice*>(v);
      const std::uint32_t child = choice->body.child.type;
      // The size counts the 16-byte choice body, which includes the child's header, and then the
      // bare values one after another. Three longs give a size of 40, and (40 - 16) / 8 = 3; the
      // default is counted as the first value.
      const std::size_t n = (v->size - sizeof(spa_pod_choice_body)) / choice->body.child.size;
      EXPECT_EQ(choice->body.flags, 0u);
      out.props.push_back({prop->key, prop->flags, choice->body.type, child,
                           words(child, SPA_POD_CHOICE_VALUES(choice), n)});
    } else {
      out.props.push_back({prop->key, prop->flags, NO_CHOICE, v->type, words(v->type, SPA_POD_BODY_CONST(v), 1)});
    }
  }
  return out;
}

std::vector<Prop> expected_enum_format(std::uint32_t format, bool with_modifiers) {
  std::vector<Prop> props = {
      {SPA_FORMAT_mediaType, 0, NO_CHOICE, SPA_TYPE_Id, {SPA_MEDIA_TYPE_video}},
      {SPA_FORMAT_mediaSubtype, 0, NO_CHOICE, SPA_TYPE_Id, {SPA_MEDIA_SUBTYPE_raw}},
      {SPA_FORMAT_VIDEO_format, 0, NO_CHOICE, SPA_TYPE_Id, {format}},
  };
  if (with_modifiers) {
    // An Enum choice lists its default first and then the alternatives, so LINEAR stands twice.
    // DONT_FIXATE asks PipeWire to leave the choice open for the receiver of the Format to settle.
    props.push_back({SPA_FORMAT_VIDEO_modifier, MANDATORY | DONT_FIXATE, SPA_CHOICE_Enum, SPA_TYPE_Long,
                     {LINEAR, LINEAR, INVALID}});
  }
  // A Range holds default, minimum and maximum: 1920x1080 by default, from 16x16 to 8192x8192. The
  // maximum frame rate below follows the same pattern.
  props.push_back({SPA_FORMAT_VIDEO_size, 0, SPA_CHOICE_Range, SPA_TYPE_Rectangle, {1920, 1080, 16, 16, 8192, 8192}});
  props.push_back({SPA_FORMAT_VIDEO_framerate, 0, NO_CHOICE, SPA_TYPE_Fraction, {0, 1}});
  props.push_back({SPA_FORMAT_VIDEO_maxFramerate, 0, SPA_CHOICE_Range, SPA_TYPE_Fraction, {30, 1, 1, 1, 240, 1}});
  return props;
}

TEST(EnumFormatPods, SixWithDmabufThreeWithout) {
  struct Case {
    bool dmabuf;
    std::vector<std::pair<std::uint32_t, bool>> expected;  // format, with modifiers
  };
  // With DMA-BUF each format comes twice, first with modifiers and directly after without them,
  // which makes 3 x 2 = 6 pods; without it just the three plain ones remain. The position in the
  // list is checked too.
  const Case cases[] = {
      {true, {{23, true}, {23, false}, {12, true}, {12, false}, {8, true}, {8, false}}},
      {false, {{23, false}, {12, false}, {8, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dmabuf ? "dmabuf" : "no dmabuf");
    const auto pods = build_enum_format_pods(c.dmabuf);
    ASSERT_TRUE(pods.has_value());
    ASSERT_EQ(pods->size(), c.expected.size());
    for (std::size_t i = 0; i < pods->size(); ++i) {
      const auto object = read_object((*pods)[i].pod());
      EXPECT_EQ(object.type, static_cast<std::uint32_t>(SPA_TYPE_OBJECT_Format));
      EXPECT_EQ(object.id, static_cast<std::uint32_t>(SPA_PARAM_EnumFormat));
      EXPECT_EQ(object.props, expected_enum_format(c.expected[i].first, c.expected[i].second)) << "pod " << i;
    }
  }
}

TEST(DmabufSwitch, EnvironmentValues) {
  using quorvi::EnvVar;
  using quorvi::EnvVarState;
  // An off word disables DMA-BUF whatever its case and surrounding white space, and that includes
  // the Unicode spaces U+00A0 and U+3000. An unset, blank or non-Unicode variable leaves it on,
  // and so does a near miss such as "offf".
  const std::pair<EnvVar, bool> cases[] = {
      {{EnvVarState::NotPresent, ""}, true},
      {{EnvVarState::Present, ""}, true},
      {{EnvVarState::Present, "  \t"}, true},
      {{EnvVarState::Present, "1"}, true},
      {{EnvVarState::Present, "yes"}, true},
      {{EnvVarState::NotUnicode, "\xff"}, true},
      {{EnvVarState::Present, " OFF "}, false},
      {{EnvVarState::Present, "Disabled"}, false},
      {{EnvVarState::Present, "0"}, false},
      {{EnvVarState::Present, "no"}, false},
      {{EnvVarState::Present, "FALSE"}, false},
      {{EnvVarState::Present, "\u00a0off\u3000"}, false},
      {{EnvVarState::Present, "offf"}, true},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(dmabuf_enabled(value), expected) << "'" << value.value << "'";
  }
}

// A Format as PipeWire would report it, with a modifier choice of `kind`
// over `values` (default first), or with a plain modifier / none.
std::vector<std::uint8_t> build_format(std::uint32_t subtype, std::optional<std::uint32_t> kind,
                                       const std::vector<std::uint64_t>& values, std::uint32_t width = 1280,
                                       std::uint32_t height = 720, std::uint32_t format = 8) {
  // The builder writes into this fixed buffer and has no callback to enlarge it, so the pod has to
  // fit in 4096 bytes; the longest modifier list below, 20 values of 8 bytes, leaves ample room.
  std::vector<std::uint8_t> storage(4096);
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
  spa_pod_frame f{};
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, subtype);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_id(&b, format);
  if (!values.empty()) {
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, MANDATORY | DONT_FIXATE);
    if (kind) {
      spa_pod_frame c{};
      // The builder writes a header for the first value and bare bodies for the rest, the layout
      // read_object expects. The first value pushed becomes the default.
      spa_pod_builder_push_choice(&b, &c, *kind, 0);
      for (auto v : values) spa_pod_builder_long(&b, static_cast<std::int64_t>(v));
      spa_pod_builder_pop(&b, &c);
    } else {
      spa_pod_builder_long(&b, static_cast<std::int64_t>(values[0]));
    }
  }
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_rectangle(&b, width, height);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_fraction(&b, 0, 1);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  storage.resize(SPA_POD_SIZE(pod));
  return storage;
}

// Borrows the bytes, so the vector has to outlive the pod; the tests keep it in a named variable
// or table for that.
const spa_pod* as_pod(const std::vector<std::uint8_t>& bytes) { return reinterpret_cast<const spa_pod*>(bytes.data()); }

constexpr std::uint64_t VENDOR_A = 0x0100000000000001ULL;
constexpr std::uint64_t VENDOR_B = 0x0100000000000002ULL;

TEST(FormatListener, ModifierFixation) {
  // Index 0 is the default, so 1 + 16 entries put LINEAR at index 17, one past the 16 alternatives
  // that are looked at; the second list has it at index 16, the last one that still counts.
  std::vector<std::uint64_t> linear_17th(1 + 16, VENDOR_A);
  linear_17th.push_back(LINEAR);  // alternative 17
  std::vector<std::uint64_t> linear_16th(1 + 15, VENDOR_A);
  linear_16th.push_back(LINEAR);  // alternative 16
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::vector<std::uint64_t> values;
    std::uint64_t chosen;
  };
  // The rule these cases pin: among the default and the first 16 alternatives of an Enum, LINEAR
  // wins, then INVALID, then the default. So {VENDOR_A, INVALID, VENDOR_A} gives INVALID. In a
  // Range the later values are bounds, not alternatives, so VENDOR_A stays although LINEAR follows
  // it.
  const Case cases[] = {
      {"INVALID and vendor", SPA_CHOICE_Enum, {VENDOR_A, INVALID, VENDOR_A}, INVALID},
      {"vendor and LINEAR", SPA_CHOICE_Enum, {VENDOR_A, VENDOR_B, LINEAR}, LINEAR},
      {"LINEAR beats INVALID", SPA_CHOICE_Enum, {INVALID, INVALID, LINEAR}, LINEAR},
      {"vendor only: the default", SPA_CHOICE_Enum, {VENDOR_B, VENDOR_A, VENDOR_B}, VENDOR_B},
      {"LINEAR as 17th alternative unseen", SPA_CHOICE_Enum, linear_17th, VENDOR_A},
      {"LINEAR as 16th alternative seen", SPA_CHOICE_Enum, linear_16th, LINEAR},
      {"LINEAR default beyond 16 alternatives", SPA_CHOICE_Enum, [] {
         std::vector<std::uint64_t> v(20, VENDOR_A);
         v[0] = LINEAR;
         return v;
       }(), LINEAR},
      {"non-enum choice: default only", SPA_CHOICE_Range, {VENDOR_A, LINEAR, INVALID}, VENDOR_A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = build_format(SPA_MEDIA_SUBTYPE_raw, c.kind, c.values);
    const auto decision = decide_format(SPA_PARAM_Format, as_pod(format));
    ASSERT_TRUE(decision.fixation.has_value());
    EXPECT_EQ(decision.fixation->modifier, c.chosen);
    // The same object with the modifier a plain value flagged MANDATORY alone.
    const auto before = read_object(as_pod(format));
    const auto after = read_object(decision.fixation->pod.pod());
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.id, static_cast<std::uint32_t>(SPA_PARAM_Format));
    // Both lists are walked with one index, so a property added or lost has to end the test first.
    ASSERT_EQ(after.props.size(), before.props.size());
    for (std::size_t i = 0; i < after.props.size(); ++i) {
      if (before.props[i].key == SPA_FORMAT_VIDEO_modifier) {
        EXPECT_EQ(after.props[i], (Prop{SPA_FORMAT_VIDEO_modifier, MANDATORY, NO_CHOICE, SPA_TYPE_Long, {c.chosen}}));
      } else {
        EXPECT_EQ(after.props[i], before.props[i]);
      }
    }
  }
}

TEST(FormatListener, PlainModifierOrNoneChoiceIsParsedNotFixed) {
  // A None choice carries a single value and leaves nothing to settle, so it is treated like a
  // plain modifier: parsed is filled and fixation stays empty.
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"plain modifier", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {INVALID}, 1920, 1080, 12)},
      {"None choice", build_format(SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {INVALID}, 1920, 1080, 12)},
  };
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    const auto decision = decide_format(SPA_PARAM_Format, as_pod(format));
    EXPECT_FALSE(decision.fixation.has_value());
    ASSERT_TRUE(decision.parsed.has_value());
    EXPECT_EQ(*decision.parsed, (NegotiatedFormat{INVALID, 1920, 1080, 12}));
  }
  // Without a modifier property the parsed modifier is 0. DRM's linear modifier has that value
  // too, so this field alone does not tell the two apart; the road does.
  const auto no_modifier = build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {}, 640, 480, 23);
  const auto decision = decide_format(SPA_PARAM_Format, as_pod(no_modifier));
  ASSERT_TRUE(decision.parsed.has_value());
  EXPECT_EQ(*decision.parsed, (NegotiatedFormat{0, 640, 480, 23}));
}

// Staging is committed for the memory road only: a Format with a modifier
// has DMA-BUF buffers, which the buffer callback hands on uncopied unless
// their size rules that out.
TEST(FormatListener, TellsTheRoadOfTheFormatsBuffers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> format;
    std::optional<BufferRoad> road;
  };
  // Here DMA-BUF needs a modifier, an even width and height, and a pixel format that has a fourcc.
  // Each Memory case breaks just one of these: 1366x767, for example, fails on its height alone. A
  // format that is not raw video has no road at all.
  const Case cases[] = {
      {"no modifier", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {}, 3840, 2160, 8), BufferRoad::Memory},
      {"plain LINEAR", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {LINEAR}, 3840, 2160, 8), BufferRoad::DmaBuf},
      {"None choice", build_format(SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {INVALID}, 1920, 1080, 23),
       BufferRoad::DmaBuf},
      {"odd width", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {LINEAR}, 1365, 768, 12), BufferRoad::Memory},
      {"odd height", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {LINEAR}, 1366, 767, 12), BufferRoad::Memory},
      {"format without fourcc", build_format(SPA_MEDIA_SUBTYPE_raw, std::nullopt, {LINEAR}, 64, 48, 2),
       BufferRoad::Memory},
      {"encoded", build_format(SPA_MEDIA_SUBTYPE_h264, std::nullopt, {LINEAR}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_format(SPA_PARAM_Format, as_pod(c.format)).road, c.road);
  }
  EXPECT_EQ(decide_format(SPA_PARAM_Format, nullptr).road, std::nullopt);
}

TEST(FormatListener, IgnoresWhatIsNotARawVideoFormat) {
  // Both pods carry an open modifier choice, which would call for a fixation if accepted, so an
  // empty decision shows a refusal. The raw pod is itself a Format object; the id passed beside it
  // rules it out.
  const auto encoded = build_format(SPA_MEDIA_SUBTYPE_h264, SPA_CHOICE_Enum, {LINEAR, LINEAR});
  const auto raw = build_format(SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_Enum, {LINEAR, LINEAR});
  const std::pair<const char*, FormatDecision> cases[] = {
      {"encoded subtype", decide_format(SPA_PARAM_Format, as_pod(encoded))},
      {"another parameter id", decide_format(SPA_PARAM_EnumFormat, as_pod(raw))},
      {"no pod", decide_format(SPA_PARAM_Format, nullptr)},
  };
  for (const auto& [name, decision] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decision.fixation.has_value());
    EXPECT_FALSE(decision.parsed.has_value());
  }
}

TEST(StateListener, Table) {
  using S = pw_stream_state;
  const auto failed = [](CaptureFailureReason r, std::int32_t c) { return LinuxCaptureEvent(LinuxCaptureStreamFailed{r, c}); };
  struct Case {
    const char* name;
    S old_state, new_state;
    const char* error;
    std::optional<LinuxCaptureEvent> machine;
    std::optional<LifecycleEvent> lifecycle;
  };
  // Becoming unconnected is a failure for the machine just when the stream was paused or streaming
  // before; after an error it is not reported again. The lifecycle event keeps the spaces of the
  // error text, while the code comes from the trimmed text. Invalid UTF-8 becomes U+FFFD, the
  // bytes EF BF BD, before the code is worked out.
  const Case cases[] = {
      {"error", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, "  broken pipe ",
       failed(CaptureFailureReason::StreamError, error_text_code("broken p")), LifecycleEvent{"error", "  broken pipe "}},
      {"error without text", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_ERROR, nullptr,
       failed(CaptureFailureReason::StreamError, -1), LifecycleEvent{"error", ""}},
      {"error with invalid UTF-8", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_ERROR, "a\xffz",
       failed(CaptureFailureReason::StreamError, error_text_code("a\xef\xbf\xbdz")),
       LifecycleEvent{"error", "a\xef\xbf\xbdz"}},
      {"paused -> unconnected", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_UNCONNECTED, nullptr,
       failed(CaptureFailureReason::Disconnected, DISCONNECTED_FAILURE_CODE), LifecycleEvent{"closed-clean", ""}},
      {"streaming -> unconnected", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_UNCONNECTED, nullptr,
       failed(CaptureFailureReason::Disconnected, DISCONNECTED_FAILURE_CODE), LifecycleEvent{"closed-clean", ""}},
      {"connecting -> unconnected", PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_UNCONNECTED, nullptr, std::nullopt,
       std::nullopt},
      {"error -> unconnected", PW_STREAM_STATE_ERROR, PW_STREAM_STATE_UNCONNECTED, nullptr, std::nullopt,
       LifecycleEvent{"closed-clean", ""}},
      {"unconnected -> unconnected", PW_STREAM_STATE_UNCONNECTED, PW_STREAM_STATE_UNCONNECTED, nullptr, std::nullopt,
       LifecycleEvent{"closed-clean", ""}},
      {"connecting", PW_STREAM_STATE_UNCONNECTED, PW_STREAM_STATE_CONNECTING, nullptr, std::nullopt, std::nullopt},
      {"paused", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_PAUSED, nullptr, std::nullopt, std::nullopt},
      {"streaming", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, nullptr, LinuxCaptureEvent(LinuxCaptureStarted{}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = state_listener_step(c.old_state, c.new_state, c.error);
    EXPECT_EQ(step.machine_event, c.machine);
    EXPECT_EQ(step.lifecycle_event, c.lifecycle);
  }
}

TEST(StateListener, ErrorTextCode) {
  // A base-31 hash over the trimmed text: 97 * 31 + 98 = 3105 and 3105 * 31 + 99 = 96354. Blank
  // text gives -1.
  EXPECT_EQ(error_text_code("abc"), 96354);
  EXPECT_EQ(error_text_code("  abc \n"), 96354);
  EXPECT_EQ(error_text_code(""), -1);
  EXPECT_EQ(error_text_code(" \t "), -1);
  // Only the first 8 bytes count; the product wraps and reads as signed.
  EXPECT_EQ(error_text_code("broken pipe"), error_text_code("broken p"));
  // Unsigned arithmetic wraps with defined results, where overflow in a signed hash would be
  // undefined behaviour.
  std::uint32_t h = 0;
  for (unsigned char c : std::string("broken p")) h = h * 31u + c;
  EXPECT_EQ(error_text_code("broken p"), static_cast<std::int32_t>(h));
  // Eight times the byte 122 hashes to 2384944384 modulo 2^32, above the signed maximum of
  // 2147483647, so it reads as -1910022912.
  EXPECT_LT(error_text_code("zzzzzzzz"), 0);
}

}  // namespace
