// quorvi-test-producer: a timer-driven PipeWire video source for tests and
// benchmarks, shaping buffers that GStreamer never sends.
//
//   quorvi-test-producer [--format BGRx|BGRA|NV12] [--size WxH] [--rate FPS]
//                        [--stride-pad BYTES] [--dmabuf | --modifiers M,M,...] [--also-memory]
//                        [--buffers N] [--vanish-after FRAMES] [--name NODE_NAME]
//
// Prints "node-id N" on stdout once its node exists. Buffers live in memfds
// of our own, sealed against shrinking as a DMA-BUF never shrinks; with
// --dmabuf their data blocks are typed DMA-BUF (NV12 then uses two blocks,
// Y and UV) and the format carries the LINEAR modifier, already fixed.
// --modifiers negotiates the way a compositor with a GPU does: the
// modifiers (decimal or 0x hex) are offered as a choice PipeWire must not
// fixate; once the negotiated Format names the modifiers both sides can use,
// the first of ours among them is offered again alone and buffers are
// allocated only for the Format fixed to it. That road is reported on
// stdout: "modifier-choice fixed-to 0xM", then "buffers dmabuf 0xM" or
// "buffers memory". --also-memory offers a plain memory format after the
// DMA-BUF one and uses whichever the consumer takes. A tick that finds no
// free buffer is skipped, never waited for. --vanish-after exits abruptly
// after that many frames, as a crashed source would. SIGTERM/SIGINT end it
// cleanly.
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_pattern.h"

namespace {

struct Options {
  quorvi_test::PatternFormat format = quorvi_test::PatternFormat::BGRx;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  std::uint32_t rate = 30;
  std::uint32_t stride_pad = 0;
  bool dmabuf = false;
  bool also_memory = false;
  std::vector<std::uint64_t> modifiers;  // --modifiers: offered as a choice
  std::uint32_t buffers = 4;
  long vanish_after = -1;
  std::string name = "quorvi-test-producer";
};

struct Producer {
  Options options;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  bool announced = false;
  bool dmabuf = false;  // what was negotiated
  long frames = 0;
  std::uint32_t stride = 0;     // plane 0
  std::uint32_t uv_stride = 0;  // NV12 plane 1
  std::vector<std::uint8_t> picture_y;   // one prepared picture per plane
  std::vector<std::uint8_t> picture_uv;
};

std::uint32_t spa_format_of(quorvi_test::PatternFormat f) {
  switch (f) {
    case quorvi_test::PatternFormat::BGRx:
      return SPA_VIDEO_FORMAT_BGRx;
    case quorvi_test::PatternFormat::BGRA:
      return SPA_VIDEO_FORMAT_BGRA;
    case quorvi_test::PatternFormat::NV12:
      return SPA_VIDEO_FORMAT_NV12;
  }
  return SPA_VIDEO_FORMAT_BGRx;
}

bool is_nv12(const Producer& p) { return p.options.format == quorvi_test::PatternFormat::NV12; }
std::uint32_t block_count(const Producer& p) { return is_nv12(p) && p.dmabuf ? 2 : 1; }
std::size_t y_size(const Producer& p) { return std::size_t{p.stride} * p.options.height; }
std::size_t uv_size(const Producer& p) { return std::size_t{p.uv_stride} * (p.options.height / 2); }

void prepare_picture(Producer& p) {
  const auto& o = p.options;
  if (is_nv12(p)) {
    p.stride = o.width + o.stride_pad;
    p.uv_stride = o.width + o.stride_pad;
    p.picture_y.assign(y_size(p), 0);
    p.picture_uv.assign(uv_size(p), 0);
    quorvi_test::fill_nv12_pattern(p.picture_y.data(), p.picture_uv.data(), o.width, o.height, p.stride, p.uv_stride);
  } else {
    p.stride = 4 * o.width + o.stride_pad;
    p.picture_y.assign(y_size(p), 0);
    quorvi_test::fill_bgra_pattern(p.picture_y.data(), o.width, o.height, p.stride,
                                   o.format == quorvi_test::PatternFormat::BGRA);
  }
}

std::size_t block_size(const Producer& p, std::uint32_t block) {
  if (!is_nv12(p)) return y_size(p);
  if (block_count(p) == 2) return block == 0 ? y_size(p) : uv_size(p);
  return y_size(p) + uv_size(p);
}

void on_add_buffer(void* data, pw_buffer* buffer) {
  auto* p = static_cast<Producer*>(data);
  spa_buffer* b = buffer->buffer;
  for (std::uint32_t i = 0; i < b->n_datas; ++i) {
    spa_data& d = b->datas[i];
    const std::size_t size = block_size(*p, i);
    const int fd = memfd_create("quorvi-test-producer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) std::abort();
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) std::abort();
    d.type = p->dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = static_cast<std::uint32_t>(size);
    d.data = mem;
  }
}

void on_remove_buffer(void*, pw_buffer* buffer) {
  spa_buffer* b = buffer->buffer;
  for (std::uint32_t i = 0; i < b->n_datas; ++i) {
    spa_data& d = b->datas[i];
    if (d.data != nullptr) munmap(d.data, d.maxsize);
    if (d.fd >= 0) close(static_cast<int>(d.fd));
    d.data = nullptr;
    d.fd = -1;
  }
}

void on_process(void* data) {
  auto* p = static_cast<Producer*>(data);
  pw_buffer* buffer = nullptr;
  // The oldest buffer may still be with the consumer while another is free.
  for (std::uint32_t attempt = 0; attempt < p->options.buffers && buffer == nullptr; ++attempt) {
    buffer = pw_stream_dequeue_buffer(p->stream);
  }
  if (buffer == nullptr) return;  // skip this tick
  spa_buffer* b = buffer->buffer;
  for (std::uint32_t i = 0; i < b->n_datas; ++i) {
    spa_data& d = b->datas[i];
    if (d.data == nullptr) continue;
    auto* dst = static_cast<std::uint8_t*>(d.data);
    std::uint32_t stride = p->stride;
    std::size_t size = 0;
    if (!is_nv12(*p) || block_count(*p) == 1) {
      std::memcpy(dst, p->picture_y.data(), p->picture_y.size());
      size = p->picture_y.size();
      if (is_nv12(*p)) {
        std::memcpy(dst + size, p->picture_uv.data(), p->picture_uv.size());
        size += p->picture_uv.size();
      }
    } else if (i == 0) {
      std::memcpy(dst, p->picture_y.data(), p->picture_y.size());
      size = p->picture_y.size();
    } else {
      std::memcpy(dst, p->picture_uv.data(), p->picture_uv.size());
      size = p->picture_uv.size();
      stride = p->uv_stride;
    }
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(size);
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->flags = 0;
  }
  pw_stream_queue_buffer(p->stream, buffer);
  if (p->options.vanish_after >= 0 && ++p->frames >= p->options.vanish_after) {
    std::fflush(stdout);
    _exit(0);  // vanish the way a crashed source does
  }
}

void on_timeout(void* data, std::uint64_t) {
  auto* p = static_cast<Producer*>(data);
  pw_stream_trigger_process(p->stream);
}

void set_timer(Producer* p, bool on) {
  timespec value{};
  timespec interval{};
  if (on) {
    value.tv_nsec = 1;
    interval.tv_sec = 0;
    interval.tv_nsec = static_cast<long>(1'000'000'000ULL / p->options.rate);
  }
  pw_loop_update_timer(pw_main_loop_get_loop(p->loop), p->timer, &value, &interval, false);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* p = static_cast<Producer*>(data);
  if (!p->announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    const std::uint32_t id = pw_stream_get_node_id(p->stream);
    if (id != SPA_ID_INVALID) {
      std::printf("node-id %u\n", id);
      std::fflush(stdout);
      p->announced = true;
    }
  }
  set_timer(p, state == PW_STREAM_STATE_STREAMING);
}

// A compositor's allocator: the first of our own modifiers, in our order of
// preference, that the negotiated choice still holds.
std::uint64_t allocator_choice(const Producer& p, const spa_pod_prop& modifier) {
  std::uint32_t n = 0;
  std::uint32_t kind = 0;
  const spa_pod* values = spa_pod_get_values(&modifier.value, &n, &kind);
  const auto* offered = static_cast<const std::uint64_t*>(SPA_POD_BODY_CONST(values));
  for (std::uint64_t ours : p.options.modifiers) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (offered[i] == ours) return ours;
    }
  }
  return n > 0 ? offered[0] : p.options.modifiers.front();
}

void announce_formats(Producer& p, const std::uint64_t* fixed);

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* p = static_cast<Producer*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  const spa_pod_prop* modifier = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier);
  if (modifier != nullptr && (modifier->flags & SPA_POD_PROP_FLAG_DONT_FIXATE) != 0) {
    // The modifier is still a choice: nothing is allocated for it. As a
    // compositor does, offer the format again fixed to the modifier we can
    // allocate, ahead of the rest; buffers follow the Format that comes back.
    const std::uint64_t chosen = allocator_choice(*p, *modifier);
    std::printf("modifier-choice fixed-to 0x%llx\n", static_cast<unsigned long long>(chosen));
    std::fflush(stdout);
    announce_formats(*p, &chosen);
    return;
  }
  p->dmabuf = modifier != nullptr;
  if (!p->options.modifiers.empty()) {
    if (p->dmabuf) {
      std::uint32_t n = 0;
      std::uint32_t kind = 0;
      const spa_pod* value = spa_pod_get_values(&modifier->value, &n, &kind);
      std::printf("buffers dmabuf 0x%llx\n",
                  static_cast<unsigned long long>(*static_cast<const std::uint64_t*>(SPA_POD_BODY_CONST(value))));
    } else {
      std::printf("buffers memory\n");
    }
    std::fflush(stdout);
  }
  std::uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_builder_int(&builder, static_cast<std::int32_t>(p->options.buffers));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_blocks, 0);
  spa_pod_builder_int(&builder, static_cast<std::int32_t>(block_count(*p)));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_size, 0);
  spa_pod_builder_int(&builder, static_cast<std::int32_t>(block_size(*p, 0)));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_stride, 0);
  spa_pod_builder_int(&builder, static_cast<std::int32_t>(p->stride));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_int(&builder, p->dmabuf ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd));
  const spa_pod* params[1] = {static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  pw_stream_update_params(p->stream, params, 1);
}

const pw_stream_events STREAM_EVENTS = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.add_buffer = on_add_buffer;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

// One EnumFormat: without a modifier (memory), with `fixed` alone, or with
// the offered modifiers (--modifiers as a choice, else LINEAR alone).
const spa_pod* build_enum_format(Producer& p, bool dmabuf, const std::uint64_t* fixed, std::uint8_t* storage,
                                 std::size_t size) {
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, static_cast<std::uint32_t>(size));
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_id(&builder, spa_format_of(p.options.format));
  if (dmabuf && fixed != nullptr) {
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(&builder, static_cast<std::int64_t>(*fixed));
  } else if (dmabuf && !p.options.modifiers.empty()) {
    spa_pod_frame choice{};
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                         SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_long(&builder, static_cast<std::int64_t>(p.options.modifiers.front()));
    for (std::uint64_t m : p.options.modifiers) spa_pod_builder_long(&builder, static_cast<std::int64_t>(m));
    spa_pod_builder_pop(&builder, &choice);
  } else if (dmabuf) {
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(&builder, 0);  // LINEAR
  }
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_rectangle(&builder, p.options.width, p.options.height);
  // Variable rate up to --rate, the way screen-cast sources announce it.
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_fraction(&builder, 0, 1);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_maxFramerate, 0);
  spa_pod_builder_fraction(&builder, p.options.rate, 1);
  return static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

// The formats offered again, the one fixed to `fixed` first so that the
// renegotiation this starts takes it; the choice and the memory format
// stay behind it as at connection.
void announce_formats(Producer& p, const std::uint64_t* fixed) {
  std::uint8_t storage[3][1024];
  const spa_pod* params[3] = {build_enum_format(p, true, fixed, storage[0], sizeof(storage[0])),
                              build_enum_format(p, true, nullptr, storage[1], sizeof(storage[1])),
                              build_enum_format(p, false, nullptr, storage[2], sizeof(storage[2]))};
  pw_stream_update_params(p.stream, params, p.options.also_memory ? 3 : 2);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Producer*>(data)->loop); }

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--dmabuf") {
      o.dmabuf = true;
    } else if (arg == "--modifiers" && (v = next())) {
      o.dmabuf = true;
      for (const char* at = v; *at != '\0';) {
        char* end = nullptr;
        o.modifiers.push_back(std::strtoull(at, &end, 0));
        if (end == at || (*end != ',' && *end != '\0')) return false;
        at = *end == ',' ? end + 1 : end;
      }
    } else if (arg == "--also-memory") {
      o.also_memory = true;
    } else if (arg == "--format" && (v = next())) {
      const std::string f = v;
      if (f == "BGRx") o.format = quorvi_test::PatternFormat::BGRx;
      else if (f == "BGRA") o.format = quorvi_test::PatternFormat::BGRA;
      else if (f == "NV12") o.format = quorvi_test::PatternFormat::NV12;
      else return false;
    } else if (arg == "--size" && (v = next())) {
      if (std::sscanf(v, "%ux%u", &o.width, &o.height) != 2 || o.width == 0 || o.height == 0) return false;
    } else if (arg == "--rate" && (v = next())) {
      o.rate = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (o.rate == 0) return false;
    } else if (arg == "--stride-pad" && (v = next())) {
      o.stride_pad = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--buffers" && (v = next())) {
      o.buffers = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (o.buffers < 1 || o.buffers > 16) return false;
    } else if (arg == "--vanish-after" && (v = next())) {
      o.vanish_after = std::strtol(v, nullptr, 10);
    } else if (arg == "--name" && (v = next())) {
      o.name = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies without stopping its producer (an aborted sanitizer
  // run, a killed test runner) must not leave it streaming: end with the
  // process that started us.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  Producer p;
  if (!parse(argc, argv, p.options)) {
    std::fprintf(stderr,
                 "usage: quorvi-test-producer [--format BGRx|BGRA|NV12] [--size WxH] [--rate FPS] "
                 "[--stride-pad BYTES] [--dmabuf | --modifiers M,M,...] [--also-memory] [--buffers N] "
                 "[--vanish-after FRAMES] [--name NAME]\n");
    return 2;
  }
  prepare_picture(p);
  pw_init(&argc, &argv);
  p.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(p.loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, &p);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &p);
  p.timer = pw_loop_add_timer(loop, on_timeout, &p);

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                           PW_KEY_NODE_NAME, p.options.name.c_str(), nullptr);
  p.stream = pw_stream_new_simple(loop, p.options.name.c_str(), props, &STREAM_EVENTS, &p);
  std::uint8_t storage[2][1024];
  const spa_pod* params[2] = {build_enum_format(p, p.options.dmabuf, nullptr, storage[0], sizeof(storage[0])),
                              build_enum_format(p, false, nullptr, storage[1], sizeof(storage[1]))};
  const std::uint32_t n_params = p.options.dmabuf && p.options.also_memory ? 2 : 1;
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, n_params) < 0) {
    std::fprintf(stderr, "quorvi-test-producer: cannot connect\n");
    return 1;
  }
  pw_main_loop_run(p.loop);
  pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  pw_deinit();
  return 0;
}
