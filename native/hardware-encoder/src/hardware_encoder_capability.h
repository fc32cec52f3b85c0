// Whether NVENC can open an encode session for H.264 or H.265 here, and if
// not, why: the report behind getHardwareEncoderCapability.
//
// The report is built without the C++ runtime library (no allocation, no
// exceptions): the add-on may need nothing but libc and libgcc_s, and every
// text here has a small known bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nvenc_probe/nvenc_probe.h"

namespace quorvi::nvenc {

// A short list of fixed names (codecs, native inputs).
template <std::size_t N>
struct NameList {
  std::array<const char*, N> items{};
  std::size_t size = 0;

  void push(const char* name) {
    if (size < N) items[size++] = name;
  }
  const char* const* begin() const { return items.data(); }
  const char* const* end() const { return items.data() + size; }
};

// Bounded text. The longest sentence the report can make (every missing item,
// the largest numbers) is under 300 bytes, so the capacity is never reached;
// if it were, the text would be cut, never overrun.
class ReportText {
public:
  static constexpr std::size_t CAPACITY = 512;

  ReportText& append(std::string_view text);
  ReportText& append_number(std::int64_t value);
  std::string_view view() const { return {data_.data(), size_}; }

private:
  std::array<char, CAPACITY> data_{};
  std::size_t size_ = 0;
};

// Field names follow the JavaScript properties they become.
struct HardwareEncoderCapability {
  const char* backend = "none";
  NameList<2> codecs;
  NameList<1> native_inputs;
  std::optional<const char*> reason;
  std::optional<ReportText> detail;
  bool available = false;
  bool compiled = true;
  bool runtime = false;
  bool zero_copy = false;
};

// The NVENC status name of a status value; anything outside 0 to 26 (negative
// values included) is "NV_ENC_ERR_UNKNOWN".
const char* nvenc_status_name(std::int32_t status);

// The report for one probe record. Pure: the whole decision lives here.
HardwareEncoderCapability capability_from_probe(const NvencRuntimeProbe& probe);

// Runs a fresh probe and reduces it. Never fails; runs on the calling thread.
HardwareEncoderCapability hardware_encoder_capability();

} // namespace quorvi::nvenc
