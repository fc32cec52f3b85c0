// Per-frame cost of handing a DMA-BUF frame to a native sink: the capture's
// frame callback as PipeWire's data thread calls it (size cells, descriptor
// duplication, the sink record's call, the outcome counter), into a sink
// that closes what it is given and accepts. Side by side with the floor of
// the same work done by hand (duplicate and close the descriptors), and with
// the heap allocations counted per frame.
//
//   build/default/native/linux-screen-capture/main_job_dmabuf_handover_bench
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "napi_surface_linux/frame_handover.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process; the benchmark reads the count
// around its timed loop. The replacements pair malloc with free, which g++
// cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using linux_screen_capture::VideoFrame;
using linux_screen_capture::VideoFrameDmaBuf;

void retain(void*) {}
void release(void*) {}
std::int32_t take_dmabuf(void*, const DmaBufFrameDescriptor*, const std::int32_t* fds, std::uint64_t fd_count) {
  for (std::uint64_t i = 0; i < fd_count; ++i) ::close(fds[i]);
  return 1;
}

int g_context;
const NativeScreenFrameSinkHandle kRecord{screen_frame_bus::NATIVE_FRAME_SINK_MAGIC, screen_frame_bus::NATIVE_FRAME_SINK_VERSION, &g_context, retain, release,
                                          nullptr, {0, 0}, take_dmabuf, {0, 0}};

struct Planes {
  explicit Planes(int count) {
    for (int i = 0; i < count; ++i) fds.push_back(memfd_create("quorvi-bench-plane", MFD_CLOEXEC));
  }
  ~Planes() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

VideoFrame make_frame(const Planes& planes) {
  VideoFrame frame;
  VideoFrameDmaBuf d;
  d.plane_count = static_cast<std::uint32_t>(planes.fds.size());
  for (std::size_t i = 0; i < planes.fds.size(); ++i) {
    d.fds[i] = planes.fds[i];
    d.strides[i] = 7680;
  }
  d.fourcc = 0x34325258;  // XR24
  frame.dmabuf = d;
  frame.width = 1920;
  frame.height = 1080;
  frame.y_stride = 7680;
  return frame;
}

void BM_FrameCallbackDmaBuf(benchmark::State& state) {
  Planes planes(static_cast<int>(state.range(0)));
  auto inner = std::make_shared<napi_surface_linux::CaptureInner>();
  auto handle = std::make_shared<screen_frame_bus::NativeScreenFrameSinkHandleRef>(
      *screen_frame_bus::NativeScreenFrameSinkHandleRef::retain_ref(&kRecord));
  auto callback = napi_surface_linux::make_capture_frame_callback(
      std::make_shared<std::atomic<std::uint32_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(0), inner, handle,
      nullptr);
  std::uint64_t frames = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    VideoFrame frame = make_frame(planes);  // built by the data thread before the call
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    (*callback)(std::move(frame));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++frames;
  }
  if (inner->accepted.load() != frames) state.SkipWithError("a frame was not accepted");
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
}

// The floor: only the descriptor work the hand-over cannot avoid.
void BM_DupCloseFloor(benchmark::State& state) {
  Planes planes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int dups[4];
    for (std::size_t i = 0; i < planes.fds.size(); ++i) dups[i] = ::dup(planes.fds[i]);
    for (std::size_t i = 0; i < planes.fds.size(); ++i) ::close(dups[i]);
  }
}

}  // namespace

BENCHMARK(BM_FrameCallbackDmaBuf)->Arg(1)->Arg(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DupCloseFloor)->Arg(1)->Arg(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
