// The buffer callback on a 4K BGRx memory frame, without a daemon: its time
// on the first use of each of the two staging buffers against its time in
// steady state (first_ms, steady_ms: medians). The format listener commits
// the staging memory when a memory format is negotiated, so the first frames
// must cost what later ones do, not a page fault per page on the real-time
// thread.
//
// Memory road against GStreamer's own consumer, side by side in one run,
// both reading BGRx at 60 fps from quorvi-test-producer and producing NV12:
//
//   ours:      PipeWireVideoStream (copy to staging, convert on its thread)
//   GStreamer: pipewiresrc ! videoconvert ! video/x-raw,format=NV12 ! fakesink
//
// Counters: fps (frames delivered per second of the window), cpu_ms_per_frame
// (CPU time of the consuming process over the window per frame) and dropped
// (ours: conversion-queue and pool drops; GStreamer: not visible). Runs are
// interleaved ours / GStreamer / ours / GStreamer per size because this
// machine's speed drifts from minute to minute.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nv12_packing.h"
#include "pipewire_stream/buffer_processing.h"
#include "pipewire_stream/pipewire_video_stream.h"
#include "pipewire_stream/video_formats.h"
#include "test_stack.h"

using namespace std::chrono_literals;
using namespace linux_screen_capture;

namespace {

constexpr auto WARMUP = 1s;
constexpr auto WINDOW = 4s;

quorvi_test::TestStack* stack() {
  static std::unique_ptr<quorvi_test::TestStack> s = [] {
    auto started = quorvi_test::TestStack::start();
    if (started) started->export_to_process();
    return started;
  }();
  return s.get();
}

struct Producer {
  std::unique_ptr<quorvi_test::ChildProcess> process;
  std::uint32_t node = 0;
};

Producer& producer_for(std::uint32_t width, std::uint32_t height) {
  static Producer p;
  static std::string current;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (current != size) {
    p.process = quorvi_test::ChildProcess::spawn(
        {quorvi_test::test_producer_binary(), "--format", "BGRx", "--size", size, "--rate", "60", "--buffers", "8"},
        stack()->env());
    auto line = p.process->read_line(10s);
    p.node = line && line->rfind("node-id ", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(line->substr(8))) : 0;
    current = size;
  }
  return p;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double child_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_BufferCallback(benchmark::State& state) {
  constexpr std::uint32_t WIDTH = 3840;
  constexpr std::uint32_t HEIGHT = 2160;
  constexpr std::uint32_t STRIDE = 4 * WIDTH;
  constexpr int STEADY_CALLS = 20;
  // The producer's buffer, mapped and written before the first call, as a
  // PipeWire buffer is.
  std::vector<std::uint8_t> picture(std::size_t{STRIDE} * HEIGHT, 0x5a);
  spa_chunk chunk{0, static_cast<std::uint32_t>(picture.size()), static_cast<std::int32_t>(STRIDE), 0};
  spa_data block{};
  block.type = SPA_DATA_MemPtr;
  block.maxsize = static_cast<std::uint32_t>(picture.size());
  block.data = picture.data();
  block.chunk = &chunk;
  spa_buffer spa{};
  spa.n_datas = 1;
  spa.datas = &block;
  pw_buffer buffer{};
  buffer.buffer = &spa;

  std::vector<double> first;
  std::vector<double> steady;
  for (auto _ : state) {
    // What open and then a memory format make for a 4K pool.
    auto pool = *LinuxFrameBufferPool::create(tight_nv12_bytes(WIDTH, HEIGHT));
    StagingSet set = make_staging_set(staging_size_for(pool->bytes_per_buffer()));
    commit_staging(set.rt);
    StagingWorkerEndpoints worker = std::move(set.worker);
    UserData user(std::move(set.rt), make_frame_callback([](VideoFrame) {}), pool,
                  std::make_shared<std::atomic<std::uint64_t>>(0));
    user.negotiated.store({0, WIDTH, HEIGHT, SPA_VIDEO_FORMAT_ID_BGRX});
    double total_ms = 0;
    std::vector<StagingFramePtr> held;
    held.reserve(STAGING_FRAME_COUNT);
    for (int call = 0; call < static_cast<int>(STAGING_FRAME_COUNT) + STEADY_CALLS; ++call) {
      const auto t0 = std::chrono::steady_clock::now();
      process_pipewire_buffer(buffer, user);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Handed back at once, as an idle conversion thread would; the first
      // ones only once both were used, so that each is used first once.
      StagingFramePtr staged = worker.convert_rx.try_recv();
      if (!staged) return state.SkipWithError("nothing was staged");
      staged->copied_len = 0;
      held.push_back(std::move(staged));
      if (call + 1 >= static_cast<int>(STAGING_FRAME_COUNT)) {
        for (auto& frame : held) {
          if (!worker.free_queue->put(frame)) return state.SkipWithError("the free queue refused a buffer");
        }
        held.clear();
      }
      (call < static_cast<int>(STAGING_FRAME_COUNT) ? first : steady).push_back(ms);
      total_ms += ms;
    }
    state.SetIterationTime(total_ms / 1000.0);
  }
  state.counters["first_ms"] = median(first);
  state.counters["steady_ms"] = median(steady);
}

void BM_Ours(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  if (stack() == nullptr) return state.SkipWithError("no PipeWire stack");
  Producer& producer = producer_for(width, height);
  if (producer.node == 0) return state.SkipWithError("producer did not start");
  for (auto _ : state) {
    std::atomic<std::uint64_t> frames{0};
    auto pool = *LinuxFrameBufferPool::create(tight_nv12_bytes(width, height));
    auto remote = stack()->connect_remote();
    auto stream = PipeWireVideoStream::open(
        remote.release(), producer.node, make_frame_callback([&](VideoFrame) { frames.fetch_add(1); }),
        make_lifecycle_callback([](std::string_view, std::string_view) {}), pool, nullptr);
    if (!stream) return state.SkipWithError("open failed");
    std::this_thread::sleep_for(WARMUP);
    const std::uint64_t frames0 = frames.load();
    const std::uint64_t dropped0 = stream->convert_queue_dropped() + pool->dropped_frames();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    const std::uint64_t n = frames.load() - frames0;
    const std::uint64_t dropped = stream->convert_queue_dropped() + pool->dropped_frames() - dropped0;
    state.SetIterationTime(seconds);
    state.counters["fps"] = static_cast<double>(n) / seconds;
    state.counters["cpu_ms_per_frame"] = n != 0 ? 1000.0 * cpu / static_cast<double>(n) : 0.0;
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}

void BM_GStreamer(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const bool threaded = state.range(2) != 0;
  if (stack() == nullptr) return state.SkipWithError("no PipeWire stack");
  Producer& producer = producer_for(width, height);
  if (producer.node == 0) return state.SkipWithError("producer did not start");
  for (auto _ : state) {
    // identity prints one last-message line per buffer: that is our count.
    // (pipewiresrc targets a node id through `path`; `target-object` wants
    // a name or serial.)
    auto gst = quorvi_test::ChildProcess::spawn(
        {"/usr/bin/gst-launch-1.0", "-v", "pipewiresrc", "path=" + std::to_string(producer.node), "!",
         "videoconvert", threaded ? "n-threads=0" : "n-threads=1", "!", "video/x-raw,format=NV12", "!", "identity",
         "silent=false", "!", "fakesink", "sync=false"},
        stack()->env());
    if (!gst) return state.SkipWithError("gst-launch did not start");
    std::uint64_t frames = 0;
    auto count_until = [&](std::chrono::steady_clock::time_point end) {
      while (std::chrono::steady_clock::now() < end) {
        auto line = gst->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now() + 1ms));
        if (!line) break;
        if (line->find("last-message = chain") != std::string::npos) ++frames;
      }
    };
    count_until(std::chrono::steady_clock::now() + WARMUP);
    frames = 0;
    const double cpu0 = child_cpu_seconds(gst->pid());
    const auto t0 = std::chrono::steady_clock::now();
    count_until(t0 + WINDOW);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = child_cpu_seconds(gst->pid()) - cpu0;
    gst->signal(SIGINT);
    gst->wait_exit(5s);
    state.SetIterationTime(seconds);
    state.counters["fps"] = static_cast<double>(frames) / seconds;
    state.counters["cpu_ms_per_frame"] = frames != 0 ? 1000.0 * cpu / static_cast<double>(frames) : 0.0;
  }
}

void register_all() {
  benchmark::RegisterBenchmark("buffer_callback/4k_bgrx", BM_BufferCallback)->Iterations(5)->UseManualTime();
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (int round = 0; round < 2; ++round) {
      benchmark::RegisterBenchmark("memory_road/ours", BM_Ours)->Args({w, h})->Iterations(1)->UseManualTime();
      benchmark::RegisterBenchmark("memory_road/gstreamer", BM_GStreamer)
          ->Args({w, h, 0})
          ->Iterations(1)
          ->UseManualTime();
      benchmark::RegisterBenchmark("memory_road/gstreamer_threaded", BM_GStreamer)
          ->Args({w, h, 1})
          ->Iterations(1)
          ->UseManualTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
