// BGRA to NV12 conversion and NV12 packing, each measured against a memcpy
// of the same source bytes taken in the same iteration (A B A B), because the
// machine's speed drifts from one minute to the next. Reported per frame,
// with "x_memcpy" the ratio of the operation's time to the memcpy's and
// "allocs_per_frame" the heap calls the operation made.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "nv12_packing.h"
#include "support/allocation_count.h"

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
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(ref_dst.data(), ref_src.data(), reference_bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    {
      const quorvi_test::AllocationCount count;
      op();
      allocations += count.calls();
    }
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
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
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

// The conversion as it was: libyuv's whole-picture ARGBToNV12 (which
// allocates its chroma rows on every call), then a flip pass if asked.
bool whole_picture_nv12(const Picture& p, std::vector<std::uint8_t>& dst, bool flip) {
  const int w = static_cast<int>(p.width);
  const std::size_t y_bytes = std::size_t{p.width} * p.height;
  if (libyuv::ARGBToNV12(p.bgra.data(), w * 4, dst.data(), w, dst.data() + y_bytes, w, w,
                         static_cast<int>(p.height)) != 0) {
    return false;
  }
  if (flip) {
    linux_screen_capture::flip_plane_rows(std::span(dst).first(y_bytes), p.width, p.height);
    linux_screen_capture::flip_plane_rows(std::span(dst).subspan(y_bytes), p.width, p.height / 2);
  }
  return true;
}

// That form and bgra_to_nv12 (libyuv's row kernels, chroma scratch on the
// stack, flipped as it writes) side by side: both in every iteration, their
// order alternating, into the same destination (where a buffer lies in
// memory moves a run by a few percent), each with its time and heap calls
// per frame. The third argument is the flip.
void BM_bgra_to_nv12_whole_picture_vs_rows(benchmark::State& state) {
  Picture p = picture(state);
  const bool flip = state.range(2) != 0;
  const Nv12Layout layout{p.width, p.height, p.width, p.width};
  auto rows = [&] { return linux_screen_capture::bgra_to_nv12(layout, p.bgra, p.width * 4, p.nv12, flip); };
  {
    std::vector<std::uint8_t> whole_dst(p.nv12.size());
    if (!whole_picture_nv12(p, whole_dst, flip) || !rows() || p.nv12 != whole_dst) {
      state.SkipWithError("the two forms differ");
      return;
    }
  }
  double seconds[2] = {0, 0};
  std::uint64_t allocations[2] = {0, 0};
  auto run = [&](int which) {
    const auto t0 = Clock::now();
    {
      const quorvi_test::AllocationCount count;
      benchmark::DoNotOptimize(which == 0 ? whole_picture_nv12(p, p.nv12, flip) : rows());
      allocations[which] += count.calls();
    }
    benchmark::ClobberMemory();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds[which] += s;
    return s;
  };
  bool whole_first = true;
  for (auto _ : state) {
    double rows_s;
    if (whole_first) {
      run(0);
      rows_s = run(1);
    } else {
      rows_s = run(1);
      run(0);
    }
    whole_first = !whole_first;
    state.SetIterationTime(rows_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_ms"] = seconds[0] / n * 1e3;
  state.counters["rows_ms"] = seconds[1] / n * 1e3;
  state.counters["rows_x_whole"] = seconds[1] / seconds[0];
  state.counters["whole_allocs_per_frame"] = static_cast<double>(allocations[0]) / n;
  state.counters["rows_allocs_per_frame"] = static_cast<double>(allocations[1]) / n;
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
BENCHMARK(BM_bgra_to_nv12_whole_picture_vs_rows)
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
SIZES(BENCHMARK(BM_bgra_to_nv12_own));
SIZES(BENCHMARK(BM_bgra_to_nv12_own_flip));
SIZES(BENCHMARK(BM_pack_nv12_tight));
SIZES(BENCHMARK(BM_pack_nv12_strided));

}  // namespace

BENCHMARK_MAIN();
