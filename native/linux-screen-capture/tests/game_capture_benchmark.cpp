// Per-frame cost of the game capture's frame paths, side by side with the
// plain BGRA to NV12 conversion they build on: host-mapped frames for AR24
// (straight from the mapping) and AB30 and AB4H (through the staging
// picture), and the zero-copy delivery.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "game_capture/host_mapped.h"
#include "game_capture/server_loop.h"
#include "game_capture/texture_import.h"
#include "hook_client.h"
#include "nv12_packing.h"

namespace gc = linux_screen_capture::game_capture;
using quorvi_test::fourcc;

namespace {

struct Size {
  std::uint32_t w, h;
};
// Indexed by the benchmark argument: Arg(0) runs 1920x1080 and Arg(1) 3840x2160, so an Arg beyond
// 1 needs another entry here first.
constexpr Size SIZES[] = {{1920, 1080}, {3840, 2160}};

// A host-mapped texture imported through the real import path.
struct HostMappedFixture {
  // Has to stay declared before diagnostics, whose initializer reads state.requested; members are
  // initialized in declaration order.
  gc::GameCaptureImportState state =
      gc::GameCaptureImportState::for_requested(gc::GameCaptureImportMode::LinearHostMappedDmabuf);
  gc::SharedGameCaptureDiagnostics diagnostics =
      gc::make_shared_diagnostics(gc::initial_game_capture_diagnostics({state.requested, false}));
  linux_screen_capture::LifecycleCallback lifecycle;
  std::optional<gc::MappedTexture> texture;
  quorvi::UniqueFd a, b;

  HostMappedFixture(std::uint32_t f, Size s) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    a.reset(pair[0]);
    b.reset(pair[1]);
    // Rows are packed without padding: 1920 pixels of AR24 give 7680 bytes, the 8-byte AB4H gives
    // 15360.
    const std::uint32_t stride = s.w * quorvi_test::bytes_per_pixel(f);
    const auto picture = quorvi_test::make_picture(f, s.w, s.h, stride, 0, std::nullopt);
    std::array<quorvi::UniqueFd, 4> fds;
    fds[0] = quorvi_test::make_memfd(picture.size());
    quorvi_test::write_memfd(fds[0].get(), 0, picture);
    quorvi_test::TextureSpec spec;
    spec.fourcc = f;
    spec.width = static_cast<std::int32_t>(s.w);
    spec.height = static_cast<std::int32_t>(s.h);
    spec.strides[0] = static_cast<std::int32_t>(stride);
    // The outcome shows only in texture, which stays empty when the import is refused;
    // BM_HostMapped checks it before timing anything.
    gc::import_texture(gc::parse_texture_data(quorvi_test::encode_texture_data(spec)), std::move(fds),
                       gc::ImportContext{state, diagnostics, lifecycle, a.get(), texture});
  }
};

void BM_HostMapped(benchmark::State& st, std::uint32_t f) {
  const Size s = SIZES[st.range(0)];
  HostMappedFixture fx(f, s);
  if (!fx.texture) {
    st.SkipWithError("import failed");
    return;
  }
  // The import is already done, so only conversions are timed. For the staging formats the first
  // pass also pays for touching the staging picture's pages, which the import reserves but does
  // not write.
  for (auto _ : st) {
    // The frame dies at the end of each pass and hands its buffer back to the texture's pool.
    // Frames kept across passes would use the pool up, and later conversions would return nothing
    // instead of doing the work.
    auto frame = gc::convert_host_mapped_frame(*fx.texture, 1, fx.diagnostics);
    benchmark::DoNotOptimize(frame);
  }
  st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
  st.SetItemsProcessed(st.iterations());
}

void BM_BgraToNv12Alone(benchmark::State& st) {
  const Size s = SIZES[st.range(0)];
  const auto picture = quorvi_test::make_picture(fourcc('A', 'R', '2', '4'), s.w, s.h, s.w * 4, 0, std::nullopt);
  // NV12 takes a full-size luma plane plus half as much chroma: 1920 x 1080 x 3 / 2 = 3110400
  // bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(s.w) * s.h * 3 / 2);
  for (auto _ : st) {
    benchmark::DoNotOptimize(linux_screen_capture::bgra_to_nv12({s.w, s.h, s.w, s.w}, picture, s.w * 4, out, false));
    benchmark::ClobberMemory();
  }
  st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
  st.SetItemsProcessed(st.iterations());
}

void BM_ZeroCopyDelivery(benchmark::State& st) {
  gc::MappedTexture texture;
  texture.plane_count = 1;
  texture.plane_fds = {3, -1, -1, -1};  // never closed: released by hand below
  texture.strides = {7680, 0, 0, 0};
  texture.width = 1920;
  texture.height = 1080;
  texture.fourcc = fourcc('A', 'R', '2', '4');
  auto diagnostics = gc::make_shared_diagnostics(gc::initial_game_capture_diagnostics({}));
  // Summing the widths gives the callback a visible effect, so the delivery cannot be optimized
  // away.
  std::uint64_t seen = 0;
  const auto callback = linux_screen_capture::make_frame_callback(
      [&](linux_screen_capture::VideoFrame frame) { seen += frame.width; });
  std::uint64_t ts = 0;
  // Building the frame and handing it over are timed together, with a new timestamp on each pass.
  for (auto _ : st) gc::deliver_frame(gc::build_zero_copy_frame(texture, ++ts), diagnostics, callback);
  benchmark::DoNotOptimize(seen);
  // Must run before texture is destroyed, so that descriptor 3, which was never opened here, is
  // not closed with it.
  texture.plane_fds = {-1, -1, -1, -1};
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_HostMapped, AR24_straight, fourcc('A', 'R', '2', '4'))->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostMapped, AB30_staging, fourcc('A', 'B', '3', '0'))->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostMapped, AB4H_staging, fourcc('A', 'B', '4', 'H'))->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The baseline: subtracting it from AR24_straight at the same Arg leaves what the host-mapped path
// adds around the conversion.
BENCHMARK(BM_BgraToNv12Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroCopyDelivery)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
