// BGRA to NV12 conversion and NV12 packing, each measured against a memcpy
// of the same source bytes taken in the same iteration (A B A B), because the
// machine's speed drifts from one minute to the next. Reported per frame,
// with "x_memcpy" the ratio of the operation's time to the memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "nv12_packing.h"

namespace {

using linux_screen_capture::Nv12Layout;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Runs `op` once per iteration, preceded by a memcpy of `reference_bytes`
// bytes; the benchmark's time is the op's alone.
template <class Op>
void measure(benchmark::State& state, std::size_t reference_bytes, Op&& op) {
  const std::vector<std::uint8_t> ref_src = random_bytes(reference_bytes);
  std::vector<std::uint8_t> ref_dst(reference_bytes);
  double op_seconds = 0;
  double memcpy_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(ref_dst.data(), ref_src.data(), reference_bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    op();
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double op_s = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(op_s);
    op_seconds += op_s;
    memcpy_seconds += std::chrono::duration<double>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = op_seconds / n * 1e3;
  state.counters["memcpy_ms"] = memcpy_seconds / n * 1e3;
  state.counters["x_memcpy"] = op_seconds / memcpy_seconds;
}

struct Picture {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> nv12;
  std::size_t bgra_bytes() const { return bgra.size(); }
};

Picture picture(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  Picture p{w, h, random_bytes(std::size_t{w} * h * 4), {}};
  p.nv12.assign(linux_screen_capture::tight_nv12_bytes(w, h), 0);
  return p;
}

void BM_memcpy_source(benchmark::State& state) {
  Picture p = picture(state);
  std::vector<std::uint8_t> dst(p.bgra_bytes());
  measure(state, p.bgra_bytes(), [&] { std::memcpy(dst.data(), p.bgra.data(), p.bgra_bytes()); });
}

void BM_bgra_to_nv12_libyuv(benchmark::State& state) {
  Picture p = picture(state);
  const Nv12Layout layout{p.width, p.height, p.width, p.width};
  measure(state, p.bgra_bytes(), [&] {
    if (!linux_screen_capture::bgra_to_nv12(layout, p.bgra, p.width * 4, p.nv12, false)) state.SkipWithError("refused");
  });
}

void BM_bgra_to_nv12_own(benchmark::State& state) {
  Picture p = picture(state);
  const Nv12Layout layout{p.width, p.height, p.width, p.width};
  measure(state, p.bgra_bytes(), [&] {
    if (!linux_screen_capture::bgra_to_nv12_own(layout, p.bgra, p.width * 4, p.nv12, false)) {
      state.SkipWithError("refused");
    }
  });
}

void BM_bgra_to_nv12_own_flip(benchmark::State& state) {
  Picture p = picture(state);
  const Nv12Layout layout{p.width, p.height, p.width, p.width};
  measure(state, p.bgra_bytes(), [&] {
    if (!linux_screen_capture::bgra_to_nv12_own(layout, p.bgra, p.width * 4, p.nv12, true)) {
      state.SkipWithError("refused");
    }
  });
}

// pack_nv12 from planes with stride `pad` bytes wider than the row. The
// memcpy reference here is of the source planes' bytes.
void pack(benchmark::State& state, std::uint32_t pad) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t stride = w + pad;
  const std::vector<std::uint8_t> y = random_bytes(std::size_t{stride} * h);
  const std::vector<std::uint8_t> uv = random_bytes(std::size_t{stride} * (h / 2));
  std::vector<std::uint8_t> dst(linux_screen_capture::tight_nv12_bytes(w, h));
  const Nv12Layout layout{w, h, stride, stride};
  measure(state, y.size() + uv.size(), [&] {
    if (!linux_screen_capture::pack_nv12(layout, y, uv, dst)) state.SkipWithError("refused");
  });
}

void BM_pack_nv12_tight(benchmark::State& state) { pack(state, 0); }
void BM_pack_nv12_strided(benchmark::State& state) { pack(state, 64); }

#define SIZES(b) \
  b->Args({1920, 1080})->Args({3840, 2160})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)

SIZES(BENCHMARK(BM_memcpy_source));
SIZES(BENCHMARK(BM_bgra_to_nv12_libyuv));
SIZES(BENCHMARK(BM_bgra_to_nv12_own));
SIZES(BENCHMARK(BM_bgra_to_nv12_own_flip));
SIZES(BENCHMARK(BM_pack_nv12_tight));
SIZES(BENCHMARK(BM_pack_nv12_strided));

}  // namespace

BENCHMARK_MAIN();
