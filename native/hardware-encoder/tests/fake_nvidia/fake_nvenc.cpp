// Stand-in for libnvidia-encode.so.1. It reads every block the probe hands
// over by raw byte offset (not through the probe's own structures), so a
// layout mistake on either side shows up as an "error" event. Environment:
//   QUORVI_FAKE_NVENC_MAX_VERSION         reported max API version (default 0xC0)
//   QUORVI_FAKE_NVENC_MAX_VERSION_STATUS  its status (default 0)
//   QUORVI_FAKE_NVENC_CREATE_STATUS       NvEncodeAPICreateInstance status (default 0)
//   QUORVI_FAKE_NVENC_NULL_MEMBERS        list members left null: guid_count,guid_list,destroy,open
//   QUORVI_FAKE_NVENC_DEVICES             per device: open=<status>, null, guids=<a+b> (h264, hevc,
//                                         near1..near4, other; default h264+hevc), count=<status>,
//                                         list=<status>, written=<n>
// Built in variants that leave out entry points (FAKE_NVENC_OMIT_* macros).
#include "fake_nvidia.h"

namespace {

constexpr std::size_t FUNCTION_LIST_BYTES = 2552;
constexpr std::size_t OPEN_PARAMS_BYTES = 1552;
constexpr std::size_t GUID_COUNT_OFFSET = 16;
constexpr std::size_t GUID_LIST_OFFSET = 40;
constexpr std::size_t DESTROY_OFFSET = 224;
constexpr std::size_t OPEN_OFFSET = 240;

// The members take 4 + 2 + 2 + 8 = 16 bytes without padding, so an array of these can be checked
// and filled as the plain 16-byte entries the caller passes.
struct Guid {
  std::uint32_t a;
  std::uint16_t b;
  std::uint16_t c;
  std::uint8_t d[8];
};
constexpr Guid H264{0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
constexpr Guid HEVC{0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};

// Starts from H.264 and flips one bit for a near miss, so a comparison that skips a part of the
// GUID would wrongly accept it. An unknown name still yields H.264; the logged error is what
// exposes the typo.
Guid guid_named(const std::string& name) {
  Guid g = H264;
  if (name == "hevc") return HEVC;
  if (name == "near1") g.a ^= 1;           // each near miss differs from H.264 in one part only
  else if (name == "near2") g.b ^= 1;
  else if (name == "near3") g.c ^= 1;
  else if (name == "near4") g.d[7] ^= 1;
  else if (name == "other") g = Guid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  else if (name != "h264") fake_nvidia::event("error unknown guid name %s", name.c_str());
  return g;
}

// The context pointer is kept so that destruction can tell whether the context was destroyed too
// early.
struct Encoder {
  fake_nvidia::Context* context;
  int ordinal;
  int alive;
};
constexpr int MAX_ENCODERS = 64;
Encoder encoders[MAX_ENCODERS];
// Slots are not reused, so a stale handle stays recognisable as dead.
int encoders_used = 0;

__attribute__((constructor)) void on_load() { fake_nvidia::event("encode_load"); }

// Reports encoders left open before logging the unload, since nothing can be destroyed through
// this library afterwards.
__attribute__((destructor)) void on_unload() {
  for (int i = 0; i < encoders_used; ++i) {
    if (encoders[i].alive) fake_nvidia::event("error encoder of device %d never destroyed", encoders[i].ordinal);
  }
  fake_nvidia::event("encode_unload");
}

// Copying the bytes works at any offset, whatever the alignment or the real type of the caller's
// block.
template <typename T>
T read_at(const void* block, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(block) + offset, sizeof value);
  return value;
}

// Covers from up to but not including to, so a block's size can be passed as the end.
bool zero_between(const void* block, std::size_t from, std::size_t to) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Shared gate of the calls that take an encoder. The bounds are tested before the alive mark, so
// null or foreign handles are logged without being read.
Encoder* live_encoder(void* handle) {
  auto* encoder = static_cast<Encoder*>(handle);
  if (encoder < encoders || encoder >= encoders + encoders_used || !encoder->alive) {
    fake_nvidia::event("error call on an encoder that is not open");
    return nullptr;
  }
  return encoder;
}

std::vector<Guid> device_guids(int ordinal) {
  std::string list = "h264+hevc";
  // Without a "guids" option the default list stays; "guids=" replaces it with an empty one.
  fake_nvidia::device_option("QUORVI_FAKE_NVENC_DEVICES", ordinal, "guids", &list);
  std::vector<Guid> guids;
  // Splitting an empty text yields one empty part, which would be logged as an unknown name;
  // returning here gives a count of zero instead.
  if (list.empty()) return guids;
  for (const auto& name : fake_nvidia::split(list, '+')) guids.push_back(guid_named(name));
  return guids;
}

[[maybe_unused]] int get_encode_guid_count(void* handle, std::uint32_t* count) {
  Encoder* encoder = live_encoder(handle);
  if (encoder == nullptr) return 9;
  if (*count != 0) fake_nvidia::event("error guid count not cleared");
  fake_nvidia::event("guid_count %d", encoder->ordinal);
  const long status = fake_nvidia::device_number("QUORVI_FAKE_NVENC_DEVICES", encoder->ordinal, "count", 0);
  if (status != 0) return static_cast<int>(status);
  *count = static_cast<std::uint32_t>(device_guids(encoder->ordinal).size());
  return 0;
}

[[maybe_unused]] int get_encode_guids(void* handle, Guid* guids, std::uint32_t capacity, std::uint32_t* written) {
  Encoder* encoder = live_encoder(handle);
  if (encoder == nullptr) return 9;
  if (*written != 0) fake_nvidia::event("error guid written count not cleared");
  const auto offered = device_guids(encoder->ordinal);
  // The capacity has to equal the number the count call reported, as both are computed from the
  // same setting.
  if (capacity != offered.size()) fake_nvidia::event("error guid capacity %u for %zu guids", capacity, offered.size());
  for (std::uint32_t i = 0; i < capacity; ++i) {
    if (!zero_between(&guids[i], 0, sizeof(Guid))) fake_nvidia::event("error guid array not zeroed");
  }
  fake_nvidia::event("guid_list %d", encoder->ordinal);
  const long status = fake_nvidia::device_number("QUORVI_FAKE_NVENC_DEVICES", encoder->ordinal, "list", 0);
  if (status != 0) return static_cast<int>(status);
  std::uint32_t n = 0;
  // Bounded by both sizes, so neither the caller's array nor the offered list is overrun.
  for (; n < capacity && n < offered.size(); ++n) guids[n] = offered[n];
  // A misbehaving driver may claim more (or fewer) entries than it wrote.
  *written = static_cast<std::uint32_t>(
      fake_nvidia::device_number("QUORVI_FAKE_NVENC_DEVICES", encoder->ordinal, "written", n));
  return 0;
}

[[maybe_unused]] int destroy_encoder(void* handle) {
  Encoder* encoder = live_encoder(handle);
  if (encoder == nullptr) return 9;
  if (!encoder->context->alive) fake_nvidia::event("error encoder destroyed after its context");
  encoder->alive = 0;
  fake_nvidia::event("enc_destroy %d", encoder->ordinal);
  return 0;
}

// Checks the parameter block first, then the context, and only then applies the configured result.
// A slot is taken last, so failed opens and null handles leave nothing to destroy.
[[maybe_unused]] int open_encode_session_ex(void* params, void** handle) {
  if (read_at<std::uint32_t>(params, 0) != 0x7001000C) fake_nvidia::event("error open params version");
  if (read_at<std::uint32_t>(params, 4) != 1) fake_nvidia::event("error open params device type");
  if (read_at<void*>(params, 16) != nullptr) fake_nvidia::event("error open params reserved pointer");
  if (read_at<std::uint32_t>(params, 24) != 12) fake_nvidia::event("error open params api version");
  // Byte 28 directly follows the 4-byte API version at 24, so everything up to the end of the
  // block is covered.
  if (!zero_between(params, 28, OPEN_PARAMS_BYTES)) fake_nvidia::event("error open params tail not zero");
  if (*handle != nullptr) fake_nvidia::event("error encoder out pointer not cleared");
  auto* context = static_cast<fake_nvidia::Context*>(read_at<void*>(params, 8));
  // The magic number tells a real context from some other pointer placed at offset 8.
  if (context == nullptr || context->magic != fake_nvidia::CONTEXT_MAGIC || !context->alive) {
    fake_nvidia::event("error open session without a live context");
    return 4; // invalid device
  }
  const int ordinal = context->ordinal;
  const long status = fake_nvidia::device_number("QUORVI_FAKE_NVENC_DEVICES", ordinal, "open", 0);
  // Logged before the result is applied, so failed attempts are visible too; "enc_open" follows
  // only when a handle is really handed out.
  fake_nvidia::event("enc_open_call %d %ld", ordinal, status);
  if (status != 0) return static_cast<int>(status);
  // Reports success but leaves the handle null, which a caller must not count as an open session.
  if (fake_nvidia::device_option("QUORVI_FAKE_NVENC_DEVICES", ordinal, "null", nullptr)) return 0;
  if (encoders_used == MAX_ENCODERS) return 10; // out of memory
  Encoder& encoder = encoders[encoders_used++];
  encoder = {context, ordinal, 1};
  *handle = &encoder;
  fake_nvidia::event("enc_open %d", ordinal);
  return 0;
}

// Fills every slot the probe must not use: calling one is a layout mistake.
[[maybe_unused]] int unexpected_member() {
  fake_nvidia::event("error unexpected function list member called");
  return 20;
}

// Names must match a whole item of the comma list: "guid_list" does not affect "guid_count".
[[maybe_unused]] bool member_nulled(const char* name) {
  const char* text = std::getenv("QUORVI_FAKE_NVENC_NULL_MEMBERS");
  if (text == nullptr) return false;
  for (const auto& item : fake_nvidia::split(text, ',')) {
    if (item == name) return true;
  }
  return false;
}

// Stores the pointer as raw bytes at the given offset, or null when the test asked for that member
// to be absent.
template <typename Fn>
[[maybe_unused]] void put_member(void* list, std::size_t offset, Fn* fn, const char* name) {
  void* pointer = member_nulled(name) ? nullptr : reinterpret_cast<void*>(fn);
  std::memcpy(static_cast<unsigned char*>(list) + offset, &pointer, sizeof pointer);
}

} // namespace

extern "C" {

#ifndef FAKE_NVENC_OMIT_MAX_VERSION
int NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  if (*version != 0) fake_nvidia::event("error max version not cleared");
  fake_nvidia::event("max_version");
  *version = static_cast<std::uint32_t>(fake_nvidia::env_number("QUORVI_FAKE_NVENC_MAX_VERSION", 0xC0));
  // The version is already written when this status is returned, so a caller that ignores the
  // status would take a failed call for a supported driver.
  return static_cast<int>(fake_nvidia::env_number("QUORVI_FAKE_NVENC_MAX_VERSION_STATUS", 0));
}
#endif

#ifndef FAKE_NVENC_OMIT_CREATE_INSTANCE
int NvEncodeAPICreateInstance(void* list) {
  if (read_at<std::uint32_t>(list, 0) != 0x7002000C) fake_nvidia::event("error function list version");
  if (!zero_between(list, 4, FUNCTION_LIST_BYTES)) fake_nvidia::event("error function list not zeroed");
  fake_nvidia::event("create_instance");
  const long status = fake_nvidia::env_number("QUORVI_FAKE_NVENC_CREATE_STATUS", 0);
  if (status != 0) return static_cast<int>(status);
  // Every pointer-sized slot from offset 8 on first gets the trap function. The real members must
  // be stored after this loop, or it would overwrite them.
  for (std::size_t offset = 8; offset < FUNCTION_LIST_BYTES; offset += sizeof(void*)) {
    put_member(list, offset, &unexpected_member, "");
  }
  put_member(list, GUID_COUNT_OFFSET, &get_encode_guid_count, "guid_count");
  put_member(list, GUID_LIST_OFFSET, &get_encode_guids, "guid_list");
  put_member(list, DESTROY_OFFSET, &destroy_encoder, "destroy");
  put_member(list, OPEN_OFFSET, &open_encode_session_ex, "open");
  return 0;
}
#endif

// Present in every variant: the test looks it up in the host's global scope,
// where it must never appear.
int quorvi_fake_nvenc_library = 1;

} // extern "C"
