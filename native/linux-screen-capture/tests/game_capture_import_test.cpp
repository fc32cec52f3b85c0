// Texture import with its refusals and fallback ladder, the receive path over
// a socket pair, and the host-mapped conversion to NV12.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-buf.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "game_capture/host_mapped.h"
#include "game_capture/server_loop.h"
#include "game_capture/socket_server.h"
#include "game_capture/texture_import.h"
#include "game_capture_test_support.h"
#include "hook_client.h"
#include "nv12_packing.h"
#include "support/residency.h"

// Doubles of three system calls for this program. No DMA-BUF can be made on
// a machine without a GPU, so for one chosen descriptor fstatfs reports the
// DMA-BUF file system and fstat what a DMA-BUF may answer (no regular file,
// no size); fstatfs can also move every memfd onto another file system (the
// huge-page one, which needs no page set aside for this); and ioctl records
// the DMA-BUF sync requests, which a memfd would only refuse.
namespace syscall_doubles {
std::atomic<int> dmabuf_fd{-1};
std::atomic<std::uint64_t> memfd_file_system{0};  // 0: where they are
struct Sync {
  int fd;
  std::uint64_t flags;
  bool operator==(const Sync&) const = default;
};
std::mutex mutex;
std::vector<Sync> syncs;

std::vector<Sync> take_syncs() {
  std::lock_guard lock(mutex);
  return std::exchange(syncs, {});
}
}  // namespace syscall_doubles

extern "C" int fstatfs(int fd, struct statfs* buf) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_fstatfs, fd, buf));
  if (rc == 0 && fd == syscall_doubles::dmabuf_fd.load()) buf->f_type = DMA_BUF_MAGIC;
  const std::uint64_t moved = syscall_doubles::memfd_file_system.load();
  if (rc == 0 && moved != 0 && static_cast<std::uint64_t>(buf->f_type) == TMPFS_MAGIC) {
    buf->f_type = static_cast<decltype(buf->f_type)>(moved);
  }
  return rc;
}

extern "C" int fstat(int fd, struct stat* buf) noexcept {
  const int rc = ::fstatat(fd, "", buf, AT_EMPTY_PATH);
  if (rc == 0 && fd == syscall_doubles::dmabuf_fd.load()) {
    buf->st_mode = S_IRUSR | S_IWUSR;
    buf->st_size = 0;
  }
  return rc;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == DMA_BUF_IOCTL_SYNC) {
    std::lock_guard lock(syscall_doubles::mutex);
    syscall_doubles::syncs.push_back({fd, static_cast<const dma_buf_sync*>(arg)->flags});
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

namespace gc = linux_screen_capture::game_capture;
using gc::GameCaptureImportMode;
using game_capture_test::Event;
using quorvi_test::fourcc;

namespace {

constexpr std::uint32_t AR24 = fourcc('A', 'R', '2', '4'), AB24 = fourcc('A', 'B', '2', '4'),
                        AR30 = fourcc('A', 'R', '3', '0'), AB30 = fourcc('A', 'B', '3', '0'),
                        XB48 = fourcc('X', 'B', '4', '8'), AB4H = fourcc('A', 'B', '4', 'H'),
                        XB4H = fourcc('X', 'B', '4', 'H'), NV12 = fourcc('N', 'V', '1', '2');

const char* ZERO_COPY_LIST = "XR24, AR24, XB24, AB24, XR30, AR30, XB30, AB30, NV12";
const char* HOST_MAPPED_LIST = "XR24, AR24, XB24, AB24, XR30, AR30, XB30, AB30, XB48, AB48, XB4H, AB4H";

using quorvi_test::texture_spec;

gc::TextureDataMessage as_message(const quorvi_test::TextureSpec& s) {
  return gc::parse_texture_data(quorvi_test::encode_texture_data(s));
}

// The server thread's state around one client socket of a socket pair; the
// peer end plays the hook.
class ImportTest : public ::testing::Test {
 protected:
  void start(GameCaptureImportMode requested) {
    state_ = gc::GameCaptureImportState::for_requested(requested);
    diagnostics_ = gc::make_shared_diagnostics(
        gc::initial_game_capture_diagnostics({requested, false}));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_end_.reset(pair[0]);
    hook_end_.reset(pair[1]);
    ASSERT_EQ(fcntl(server_end_.get(), F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    current_.reset();
    server_end_.reset();
    hook_end_.reset();
    EXPECT_EQ(game_capture_test::ResourceCounts{}, baseline_) << "descriptors or mappings leaked";
  }

  // Imports with `count` memfds of `size` bytes (or the given descriptors).
  void import(const quorvi_test::TextureSpec& s, std::size_t size, int count,
              quorvi_test::MemfdSeals seals = quorvi_test::MemfdSeals::Shrink) {
    std::array<quorvi::UniqueFd, 4> fds;
    for (int i = 0; i < count && i < 4; ++i) fds[i] = quorvi_test::make_memfd(size, "quorvi-test-dmabuf", seals);
    import_fds(s, std::move(fds));
  }
  void import_fds(const quorvi_test::TextureSpec& s, std::array<quorvi::UniqueFd, 4> fds) {
    gc::import_texture(as_message(s), std::move(fds),
                       gc::ImportContext{state_, diagnostics_, callback_, server_end_.get(), current_});
  }
  std::optional<std::array<std::uint8_t, 4>> control() {
    std::array<std::uint8_t, 32> m{};
    const ssize_t n = ::recv(hook_end_.get(), m.data(), m.size(), MSG_DONTWAIT);
    if (n != 32) return std::nullopt;
    EXPECT_TRUE(std::all_of(m.begin() + 4, m.end(), [](std::uint8_t b) { return b == 0; }));
    return std::array<std::uint8_t, 4>{m[0], m[1], m[2], m[3]};
  }
  gc::GameCaptureDiagnostics diag() { return *diagnostics_->lock(); }

  // Server state over this fixture's diagnostics and callback, serving the
  // socket pair's server end as client "pid 1".
  gc::ServerState server_with_client() {
    gc::ServerState server;
    server.import_state = state_;
    server.diagnostics = diagnostics_;
    server.lifecycle = callback_;
    server.client = gc::Client{"pid 1", 1, std::move(server_end_)};
    return server;
  }

  game_capture_test::ResourceCounts baseline_;
  gc::GameCaptureImportState state_;
  gc::SharedGameCaptureDiagnostics diagnostics_;
  game_capture_test::EventRecorder recorder_;
  linux_screen_capture::LifecycleCallback callback_ = recorder_.callback();
  quorvi::UniqueFd server_end_, hook_end_;
  std::optional<gc::MappedTexture> current_;
};

TEST_F(ImportTest, ZeroCopySuccess) {
  start(GameCaptureImportMode::DefaultDmabuf);
  import(texture_spec(AR24, 1920, 1080, 7680), 7680 * 1080, 1);
  ASSERT_TRUE(current_);
  EXPECT_TRUE(current_->zero_copy);
  EXPECT_EQ(recorder_.events(),
            (std::vector<Event>{{"diagnostic", "obs-vkcapture texture imported as zero-copy DMA-BUF: 1920x1080 "
                                               "fourcc=AR24 modifier=0"},
                                {"diagnostic", "obs-vkcapture texture mapped: 1920x1080 fourcc=AR24 modifier=0"}}));
  const auto d = diag();
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  EXPECT_EQ(d.textureFormat, "AR24");
  EXPECT_EQ(d.textureModifier, "0x0000000000000000");
  EXPECT_EQ(d.lastDiagnostic, "obs-vkcapture texture mapped: 1920x1080 fourcc=AR24 modifier=0");
  EXPECT_EQ(control(), std::nullopt);  // no control message after a success
  EXPECT_EQ(d.unsupportedFrameCounter, 0u);
}

TEST_F(ImportTest, OddSizeInvalidModifierAndTwoPlanes) {
  start(GameCaptureImportMode::DefaultDmabuf);
  auto odd = texture_spec(AR24, 1919, 1081, 7676);
  odd.modifier = gc::DRM_FORMAT_MOD_INVALID;
  import(odd, std::size_t{7676} * 1081, 1);
  ASSERT_TRUE(current_);
  EXPECT_EQ(current_->width, 1918u);
  EXPECT_EQ(current_->height, 1080u);
  EXPECT_EQ(diag().textureModifier, "INVALID");
  EXPECT_EQ(recorder_.events().back().detail,
            "obs-vkcapture texture mapped: 1918x1080 fourcc=AR24 modifier=72057594037927935");

  auto nv12 = texture_spec(NV12, 64, 64, 64, 2);
  nv12.strides[1] = 128;
  nv12.offsets[1] = 4096;
  import(nv12, 8192, 2);
  ASSERT_TRUE(current_);
  const auto two = gc::build_zero_copy_frame(*current_, 5);
  EXPECT_EQ(two.y_stride, 64u);
  EXPECT_EQ(two.uv_stride, 128u);
  ASSERT_TRUE(two.dmabuf);
  EXPECT_EQ(two.dmabuf->plane_count, 2u);
  EXPECT_EQ(two.dmabuf->fds[0], current_->plane_fds[0]);
  EXPECT_EQ(two.dmabuf->offsets[1], 4096u);
  EXPECT_EQ(two.data.len(), 0u);

  import(texture_spec(AR24, 64, 64, 256), 16384, 1);
  const auto one = gc::build_zero_copy_frame(*current_, 5);
  EXPECT_EQ(one.uv_stride, one.y_stride);
  EXPECT_EQ(one.timestamp_us, 5u);
}

struct Refusal {
  const char* what;
  GameCaptureImportMode mode;
  quorvi_test::TextureSpec spec;
  std::size_t size;  // of each memfd
  int fds;
  std::string text;  // empty: the failure has no text of its own
  quorvi_test::MemfdSeals seals = quorvi_test::MemfdSeals::Shrink;
  std::uint64_t file_system = 0;  // the memfds' file system as fstatfs reports it; 0: their own
};

std::vector<Refusal> refusals() {
  auto with = [](quorvi_test::TextureSpec s, auto change) {
    change(s);
    return s;
  };
  const auto Z = GameCaptureImportMode::DefaultDmabuf;
  const auto H = GameCaptureImportMode::LinearHostMappedDmabuf;
  return {
      {"zero-copy fd count", Z, texture_spec(AR24, 64, 64, 256, 5), 4096, 4,
       "obs-vkcapture DMA-BUF backend received invalid fd count 5"},
      {"zero-copy half float", Z, texture_spec(AB4H, 64, 64, 512), 65536, 1,
       std::string("obs-vkcapture DMA-BUF backend does not support fourcc AB4H; supported zero-copy formats: ") +
           ZERO_COPY_LIST},
      {"unprintable fourcc", Z, texture_spec(1, 64, 64, 256), 4096, 1,
       std::string("obs-vkcapture DMA-BUF backend does not support fourcc 0x00000001; supported zero-copy formats: ") +
           ZERO_COPY_LIST},
      {"width x 4 above 32 bits", Z, texture_spec(AR24, 0x40000000, 64, 256), 4096, 1,
       std::string("obs-vkcapture DMA-BUF backend does not support fourcc AR24; supported zero-copy formats: ") +
           ZERO_COPY_LIST},
      {"zero-copy 15 wide", Z, texture_spec(AR24, 15, 1080, 64), 4096, 1,
       "obs-vkcapture DMA-BUF dimensions are invalid: 15x1080"},
      {"zero-copy missing fd", Z, texture_spec(AR24, 64, 64, 256), 4096, 0,
       "obs-vkcapture DMA-BUF backend received an invalid dma-buf fd"},
      {"zero-copy stride 0", Z, texture_spec(AR24, 64, 64, 0), 4096, 1,
       "obs-vkcapture DMA-BUF backend received an invalid stride"},
      {"zero-copy negative offset", Z, with(texture_spec(AR24, 64, 64, 256), [](auto& s) { s.offsets[0] = -4; }), 4096, 1,
       "obs-vkcapture DMA-BUF backend received an invalid offset"},
      {"zero-copy short stride", Z, texture_spec(AR24, 1919, 64, 7675), 4096, 1,
       "obs-vkcapture DMA-BUF stride is invalid: stride 7675 minimum 7676 for AR24"},
      {"zero-copy second plane stride", Z, with(texture_spec(NV12, 64, 64, 64, 2), [](auto& s) { s.strides[1] = 0; }), 4096,
       2, "obs-vkcapture DMA-BUF backend received an invalid stride"},
      {"zero-copy second plane missing", Z, texture_spec(NV12, 64, 64, 64, 2), 4096, 1,
       "obs-vkcapture DMA-BUF backend received an invalid dma-buf fd"},
      {"zero-copy rows past the end", Z, texture_spec(AR24, 64, 64, 256), 16383, 1,
       "obs-vkcapture DMA-BUF plane 0 too small: required 16384, size 16383"},
      {"zero-copy second plane offset at the end", Z, with(texture_spec(NV12, 64, 64, 64, 2), [](auto& s) {
         s.offsets[1] = 4096;
       }), 4096, 2, "obs-vkcapture DMA-BUF plane 1 too small: required 6144, size 4096"},
      {"NV12 chroma stride below the width", Z, with(texture_spec(NV12, 64, 64, 64, 2), [](auto& s) {
         s.strides[1] = 63;
       }), 8192, 2, "obs-vkcapture DMA-BUF stride is invalid: stride 63 minimum 64 for NV12"},
      // Its frame would go out 32 rows high in one plane, a sink looking for
      // the chroma rows a row before they start; the descriptor holds all 17.
      {"NV12 in one descriptor, odd height", Z, texture_spec(NV12, 64, 33, 64), 64 * (33 + 17), 1,
       "obs-vkcapture DMA-BUF NV12 in one fd needs an even height: 64x33"},
      {"NV12 chroma descriptor, odd height", Z, with(texture_spec(NV12, 64, 33, 64, 2), [](auto& s) {
         s.offsets[1] = 2048;
       }), 2048 + 64 * 17 - 1, 2, "obs-vkcapture DMA-BUF plane 1 too small: required 3136, size 3135"},
      {"zero-copy empty buffer", Z, texture_spec(AR24, 64, 64, 256), 0, 1,
       "obs-vkcapture DMA-BUF plane 0 size could not be determined"},
      {"host-mapped two fds", H, texture_spec(AR24, 64, 64, 256, 2), 16384, 2,
       "obs-vkcapture host-mapped backend only supports one fd, got 2"},
      {"host-mapped missing fd", H, texture_spec(AR24, 64, 64, 256), 16384, 0,
       "obs-vkcapture host-mapped backend received an invalid dma-buf fd"},
      {"host-mapped NV12", H, texture_spec(NV12, 64, 64, 64), 16384, 1,
       std::string("obs-vkcapture host-mapped backend does not support fourcc NV12; supported host-mapped formats: ") +
           HOST_MAPPED_LIST},
      {"host-mapped stride 0", H, texture_spec(AR24, 64, 64, 0), 16384, 1,
       "obs-vkcapture host-mapped backend received an invalid stride"},
      {"host-mapped negative offset", H, with(texture_spec(AR24, 64, 64, 256), [](auto& s) { s.offsets[0] = -1; }), 16384,
       1, "obs-vkcapture host-mapped backend received an invalid offset"},
      {"host-mapped 15 wide", H, texture_spec(AR24, 15, 1080, 60), 1 << 20, 1,
       "obs-vkcapture texture dimensions or stride are invalid: 15x1080 stride 60 minimum 56 for AR24"},
      {"host-mapped short stride", H, texture_spec(XB48, 65, 64, 511), 1 << 20, 1,
       "obs-vkcapture texture dimensions or stride are invalid: 65x64 stride 511 minimum 512 for XB48"},
      {"host-mapped empty buffer", H, texture_spec(AR24, 64, 64, 256), 0, 1,
       "obs-vkcapture dma-buf size could not be determined"},
      {"host-mapped one byte short", H, with(texture_spec(AR24, 64, 65, 256), [](auto& s) { s.offsets[0] = 8; }),
       8 + 64 * 256 - 1, 1, "obs-vkcapture dma-buf too small: required 16392, size 16391"},
      {"host-mapped pool above the limit", H, texture_spec(AR24, 16384, 16384, 65536), std::size_t{16384} * 65536, 1, ""},
      {"host-mapped staging above the limit", H, texture_spec(AB30, 8192, 8194, 32768), 4096, 1,
       "obs-vkcapture texture too large for host-mapped conversion: 8192x8194"},
      {"zero-copy unsealed memfd", Z, texture_spec(AR24, 64, 64, 256), 16384, 1,
       "obs-vkcapture DMA-BUF backend received an fd whose size can change", quorvi_test::MemfdSeals::None},
      {"zero-copy memfd sealed against growing only", Z, texture_spec(NV12, 64, 64, 64, 2), 16384, 2,
       "obs-vkcapture DMA-BUF backend received an fd whose size can change", quorvi_test::MemfdSeals::GrowOnly},
      {"host-mapped unsealed memfd", H, texture_spec(AR24, 64, 64, 256), 16384, 1,
       "obs-vkcapture host-mapped backend received an fd whose size can change", quorvi_test::MemfdSeals::None},
      {"host-mapped memfd sealed against growing only", H, texture_spec(AR24, 64, 64, 256), 16384, 1,
       "obs-vkcapture host-mapped backend received an fd whose size can change", quorvi_test::MemfdSeals::GrowOnly},
      {"zero-copy sealed file on the huge-page file system", Z, texture_spec(NV12, 64, 64, 64, 2), 16384, 2,
       "obs-vkcapture DMA-BUF backend received an fd whose pages its sender can take away (file system 0x958458f6)",
       quorvi_test::MemfdSeals::Shrink, HUGETLBFS_MAGIC},
      {"host-mapped sealed file on the huge-page file system", H, texture_spec(AR24, 64, 64, 256), 16384, 1,
       "obs-vkcapture host-mapped backend received an fd whose pages its sender can take away (file system "
       "0x958458f6)",
       quorvi_test::MemfdSeals::Shrink, HUGETLBFS_MAGIC},
      // Only tmpfs is taken, not merely anything but huge pages.
      {"host-mapped sealed file elsewhere", H, texture_spec(AR24, 64, 64, 256), 16384, 1,
       "obs-vkcapture host-mapped backend received an fd whose pages its sender can take away (file system 0xef53)",
       quorvi_test::MemfdSeals::Shrink, EXT4_SUPER_MAGIC},
  };
}

TEST_F(ImportTest, EveryRefusalCountsClosesAndSendsAControlMessage) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.what);
    start(r.mode);
    // A texture in use before the refusal must stay in use.
    import(texture_spec(AR24, 64, 64, 256), 16384, 1);
    ASSERT_TRUE(current_);
    const int kept_fd = current_->plane_fds[0];
    recorder_.clear();
    const game_capture_test::ResourceCounts before;
    syscall_doubles::memfd_file_system = r.file_system;
    import(r.spec, r.size, r.fds, r.seals);
    syscall_doubles::memfd_file_system = 0;
    EXPECT_EQ(game_capture_test::ResourceCounts{}, before) << "received descriptors or the mapping stayed open";
    ASSERT_TRUE(current_);
    EXPECT_EQ(current_->plane_fds[0], kept_fd);
    const auto events = recorder_.events();
    if (r.text.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(events, (std::vector<Event>{{"diagnostic", r.text}}));
    }
    const auto d = diag();
    EXPECT_EQ(d.unsupportedFrameCounter, 1u);
    EXPECT_EQ(d.lastDiagnostic, "obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0");  // texts bypass it
    EXPECT_EQ(d.importMode, gc::import_mode_name(r.mode));
    const auto expected = gc::build_control_message(r.mode);
    EXPECT_EQ(control(), (std::array<std::uint8_t, 4>{expected[0], expected[1], expected[2], expected[3]}));
    current_.reset();
  }
}

// A real DMA-BUF is taken whatever its seals (it cannot change size), and
// so is a memfd sealed against shrinking; every plane is checked.
TEST_F(ImportTest, FixedSizeDescriptorsAreTaken) {
  struct Case {
    const char* what;
    GameCaptureImportMode mode;
    quorvi_test::TextureSpec spec;
    std::array<quorvi_test::MemfdSeals, 2> seals;
    bool dmabuf;  // the first plane reports the DMA-BUF file system
    bool taken;
  };
  const auto Z = GameCaptureImportMode::DefaultDmabuf;
  const auto H = GameCaptureImportMode::LinearHostMappedDmabuf;
  using quorvi_test::MemfdSeals;
  const Case cases[] = {
      {"zero-copy DMA-BUF", Z, texture_spec(AR24, 64, 64, 256), {MemfdSeals::None, MemfdSeals::None}, true, true},
      {"host-mapped DMA-BUF", H, texture_spec(AR24, 64, 64, 256), {MemfdSeals::None, MemfdSeals::None}, true, true},
      {"zero-copy sealed memfd", Z, texture_spec(AR24, 64, 64, 256), {MemfdSeals::Shrink, MemfdSeals::None}, false,
       true},
      {"second plane unsealed", Z, texture_spec(NV12, 64, 64, 64, 2), {MemfdSeals::Shrink, MemfdSeals::None}, false,
       false},
      {"DMA-BUF, second plane unsealed", Z, texture_spec(NV12, 64, 64, 64, 2), {MemfdSeals::None, MemfdSeals::None},
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.mode);
    const game_capture_test::ResourceCounts before;
    std::array<quorvi::UniqueFd, 4> fds;
    for (std::size_t i = 0; i < c.spec.fd_count; ++i) {
      fds[i] = quorvi_test::make_memfd(16384, "quorvi-test-dmabuf", c.seals[i]);
    }
    syscall_doubles::dmabuf_fd = c.dmabuf ? fds[0].get() : -1;
    import_fds(c.spec, std::move(fds));
    syscall_doubles::dmabuf_fd = -1;
    EXPECT_EQ(current_.has_value(), c.taken);
    EXPECT_EQ(diag().unsupportedFrameCounter, c.taken ? 0u : 1u);
    if (!c.taken) {
      EXPECT_EQ(recorder_.events().back().detail, "obs-vkcapture DMA-BUF backend received an fd whose size can change");
      EXPECT_EQ(game_capture_test::ResourceCounts{}, before);
    }
    current_.reset();
    recorder_.clear();
  }
}

// A real huge-page file, sealed against shrinking, is refused by both
// roads before its size is taken or it is mapped: its owner can punch its
// pages out from under any mapping.
TEST_F(ImportTest, AHugePageFileIsRefusedOnBothRoads) {
  for (const auto& [mode, backend] : {std::pair{GameCaptureImportMode::DefaultDmabuf, "DMA-BUF"},
                                      std::pair{GameCaptureImportMode::LinearHostMappedDmabuf, "host-mapped"}}) {
    SCOPED_TRACE(backend);
    start(mode);
    const game_capture_test::ResourceCounts before;
    std::size_t size = 0;
    std::array<quorvi::UniqueFd, 4> fds;
    fds[0] = quorvi_test::make_huge_page_memfd(size);
    if (!fds[0]) GTEST_SKIP() << "this kernel makes no huge-page memfd";
    // 512 rows of 4 KiB: the whole page.
    const std::int32_t width = static_cast<std::int32_t>(std::min<std::size_t>(size / 512 / 4, 1 << 20));
    import_fds(texture_spec(AR24, width, 512, width * 4), std::move(fds));
    EXPECT_FALSE(current_);
    EXPECT_EQ(recorder_.events(), (std::vector<Event>{{"diagnostic", std::string("obs-vkcapture ") + backend +
                                                                         " backend received an fd whose pages its "
                                                                         "sender can take away (file system "
                                                                         "0x958458f6)"}}));
    EXPECT_EQ(game_capture_test::ResourceCounts{}, before);
    recorder_.clear();
  }
}

// The hook sends its own open file descriptions, whose file offset it
// shares with us: an import takes their sizes without moving it.
TEST_F(ImportTest, AnImportLeavesTheSharedFileOffsetAlone) {
  struct Case {
    const char* what;
    GameCaptureImportMode mode;
    quorvi_test::TextureSpec spec;
  };
  const Case cases[] = {
      {"zero-copy", GameCaptureImportMode::DefaultDmabuf, texture_spec(AR24, 64, 64, 256)},
      {"zero-copy NV12 in two descriptors", GameCaptureImportMode::DefaultDmabuf, texture_spec(NV12, 64, 64, 64, 2)},
      {"host-mapped", GameCaptureImportMode::LinearHostMappedDmabuf, texture_spec(AR24, 64, 64, 256)},
  };
  constexpr off_t HOOKS_OFFSET = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.mode);
    std::array<quorvi::UniqueFd, 4> hooks, sent;
    for (std::size_t i = 0; i < c.spec.fd_count; ++i) {
      hooks[i] = quorvi_test::make_memfd(16384);
      ASSERT_EQ(::lseek(hooks[i].get(), HOOKS_OFFSET, SEEK_SET), HOOKS_OFFSET);
      sent[i].reset(::fcntl(hooks[i].get(), F_DUPFD_CLOEXEC, 0));  // the same open file description
      ASSERT_TRUE(sent[i]);
    }
    import_fds(c.spec, std::move(sent));
    ASSERT_TRUE(current_);
    for (std::size_t i = 0; i < c.spec.fd_count; ++i) {
      EXPECT_EQ(::lseek(hooks[i].get(), 0, SEEK_CUR), HOOKS_OFFSET) << "plane " << i;
    }
    current_.reset();
  }
}

TEST_F(ImportTest, MmapFailureIsReportedWithItsErrno) {
  start(GameCaptureImportMode::LinearHostMappedDmabuf);
  auto memfd = quorvi_test::make_memfd(16384);
  // A write-only descriptor of the same file: its size is readable, a
  // read-only shared mapping is refused.
  std::array<quorvi::UniqueFd, 4> fds;
  fds[0].reset(::open(("/proc/self/fd/" + std::to_string(memfd.get())).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fds[0]);
  import_fds(texture_spec(AR24, 64, 64, 256), std::move(fds));
  EXPECT_EQ(recorder_.events(), (std::vector<Event>{{"diagnostic", "obs-vkcapture mmap failed: errno 13"}}));
  EXPECT_FALSE(current_);
}

TEST_F(ImportTest, LadderStepsDownToHostMapped) {
  start(GameCaptureImportMode::AutoObsFallback);
  const auto half = texture_spec(AB4H, 64, 64, 512);
  const std::pair<const char*, std::array<std::uint8_t, 4>> steps[] = {
      {"OBS import mode default-dmabuf was not usable in this Quorvi backend; requesting no-modifiers-dmabuf",
       {1, 1, 0, 0}},
      {"OBS import mode no-modifiers-dmabuf was not usable in this Quorvi backend; requesting linear-dmabuf",
       {1, 0, 1, 0}},
      {"OBS import mode linear-dmabuf was not usable in this Quorvi backend; requesting linear-host-mapped-dmabuf",
       {1, 0, 1, 1}},
  };
  std::uint64_t failures = 0;
  for (const auto& [text, flags] : steps) {
    recorder_.clear();
    import(half, 64 * 512, 1);
    ++failures;
    EXPECT_FALSE(current_);
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{"diagnostic", text}));
    const auto d = diag();
    EXPECT_EQ(d.lastFallbackReason, text);
    EXPECT_EQ(d.lastDiagnostic, text);
    EXPECT_EQ(d.unsupportedFrameCounter, failures);
    EXPECT_EQ(d.requestedImportMode, "auto-obs-fallback");
    EXPECT_EQ(control(), flags);
  }
  EXPECT_EQ(state_.current, GameCaptureImportMode::LinearHostMappedDmabuf);
  EXPECT_TRUE(diag().mapHost);
  import(half, 64 * 512, 1);
  ASSERT_TRUE(current_);
  EXPECT_FALSE(current_->zero_copy);
  EXPECT_EQ(diag().textureFormat, "AB4H");
  // At the bottom of the ladder a refusal keeps the mode.
  import(texture_spec(NV12, 64, 64, 64), 8192, 1);
  EXPECT_EQ(state_.current, GameCaptureImportMode::LinearHostMappedDmabuf);
  EXPECT_EQ(control(), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
}

TEST_F(ImportTest, FixedModeNeverSteps) {
  start(GameCaptureImportMode::LinearDmabuf);
  const auto reason = diag().lastFallbackReason;
  import(texture_spec(AB4H, 64, 64, 512), 64 * 512, 1);
  EXPECT_EQ(state_.current, GameCaptureImportMode::LinearDmabuf);
  EXPECT_EQ(recorder_.events().size(), 1u);  // no fallback text
  EXPECT_EQ(diag().lastFallbackReason, reason);
  EXPECT_EQ(diag().unsupportedFrameCounter, 1u);
  EXPECT_EQ(control(), (std::array<std::uint8_t, 4>{1, 0, 1, 0}));
}

// The receive path over a socket pair: messages queued before the server
// reads are handled in one call, in order.
// An import costs what its texture costs, so each one ends its batch: a
// hook that queues textures back to back gets one import per call, and the
// loop looks at its running flag and its frame tick between any two.
TEST_F(ImportTest, EveryTextureEndsItsBatch) {
  start(GameCaptureImportMode::DefaultDmabuf);
  gc::ServerState server = server_with_client();
  auto send_name = [&](const std::string& n) {
    const auto m = quorvi_test::encode_client_data(n);
    ASSERT_EQ(::send(hook_end_.get(), m.data(), m.size(), 0), 128);
  };
  auto send_texture = [&](std::uint32_t size) {
    auto fd = quorvi_test::make_memfd(std::size_t{size} * size * 4);
    const int raw = fd.get();
    const auto texture = quorvi_test::encode_texture_data(texture_spec(AR24, size, size, size * 4));
    ASSERT_EQ(quorvi_test::send_with_fds(hook_end_.get(), texture, {&raw, 1}), 128);
  };
  send_name("game.exe");
  send_texture(64);
  send_texture(32);
  send_name("game-2.exe");
  auto details = [&] {
    std::vector<std::string> out;
    for (const auto& e : recorder_.events()) out.push_back(e.detail);
    recorder_.clear();
    return out;
  };

  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::BatchDone);
  EXPECT_EQ(details(), (std::vector<std::string>{
                           "obs-vkcapture client identified: game.exe",
                           "obs-vkcapture texture imported as zero-copy DMA-BUF: 64x64 fourcc=AR24 modifier=0",
                           "obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"}));
  EXPECT_EQ(control(), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  ASSERT_TRUE(server.texture);
  EXPECT_EQ(server.texture->width, 64u);

  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::BatchDone);
  EXPECT_EQ(details(), (std::vector<std::string>{
                           "obs-vkcapture texture imported as zero-copy DMA-BUF: 32x32 fourcc=AR24 modifier=0",
                           "obs-vkcapture texture mapped: 32x32 fourcc=AR24 modifier=0"}));
  EXPECT_EQ(server.texture->width, 32u);

  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::NoMoreData);
  EXPECT_EQ(details(), (std::vector<std::string>{"obs-vkcapture client identified: game-2.exe"}));
  EXPECT_EQ(diag().connectedClient, "game-2.exe");
  ::shutdown(hook_end_.get(), SHUT_WR);
  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::PeerClosed);
}

// A hook that keeps the socket readable gets a bounded batch per call, so
// that the loop comes back to its running check and its frames.
TEST_F(ImportTest, ReceiveHandlesABoundedBatch) {
  start(GameCaptureImportMode::DefaultDmabuf);
  gc::ServerState server = server_with_client();
  const std::size_t queued = 2 * gc::RECEIVE_BATCH_MESSAGES + 3;
  for (std::size_t i = 0; i < queued; ++i) {
    const auto m = quorvi_test::encode_client_data("game-" + std::to_string(i));
    ASSERT_EQ(::send(hook_end_.get(), m.data(), m.size(), 0), 128);
  }
  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::BatchDone);
  EXPECT_EQ(recorder_.events().size(), gc::RECEIVE_BATCH_MESSAGES);
  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::BatchDone);
  EXPECT_EQ(recorder_.events().size(), 2 * gc::RECEIVE_BATCH_MESSAGES);
  EXPECT_EQ(gc::receive_messages(server), gc::ReceiveOutcome::NoMoreData);
  const auto events = recorder_.events();
  ASSERT_EQ(events.size(), queued);
  EXPECT_EQ(events.back().detail, "obs-vkcapture client identified: game-" + std::to_string(queued - 1));
}

// Accepting on a listening socket of a private abstract name.
TEST_F(ImportTest, UnreadableCredentialsGiveUnknownProcess) {
  start(GameCaptureImportMode::DefaultDmabuf);
  const std::string name = "/quorvi-test/game-capture-accept-" + std::to_string(::getpid());
  auto listening = gc::open_server_socket(name);
  ASSERT_TRUE(listening);
  gc::ServerState server;
  server.server_socket = std::move(*listening);
  server.diagnostics = diagnostics_;
  server.lifecycle = callback_;
  server.peer_credentials = [](int) -> std::optional<gc::PeerCredentials> { return std::nullopt; };
  auto hook = quorvi_test::HookClient::connect(name);
  ASSERT_TRUE(hook);
  ASSERT_TRUE(gc::accept_client(server));
  EXPECT_EQ(recorder_.events(), (std::vector<Event>{{"diagnostic", "obs-vkcapture client connected: unknown process"}}));
  const auto d = diag();
  EXPECT_TRUE(d.clientConnected);
  EXPECT_EQ(d.connectedClient, "unknown process");
  EXPECT_FALSE(d.connectedPid);
  EXPECT_TRUE(hook->read_control(std::chrono::milliseconds(1000)));
}

// The credential check with a reader that reports another user; the real
// thing, a hook running as another user, is in the server suite.
TEST_F(ImportTest, AnotherUsersHookIsRefusedAndTheClientStays) {
  start(GameCaptureImportMode::DefaultDmabuf);
  const std::string name = "/quorvi-test/game-capture-uid-" + std::to_string(::getpid());
  auto listening = gc::open_server_socket(name);
  ASSERT_TRUE(listening);
  gc::ServerState server = server_with_client();
  server.server_socket = std::move(*listening);
  server.peer_credentials = [](int) -> std::optional<gc::PeerCredentials> {
    return gc::PeerCredentials{4242, static_cast<std::uint32_t>(::geteuid()) + 1};
  };
  auto stranger = quorvi_test::HookClient::connect(name);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(gc::accept_client(server));
  EXPECT_EQ(recorder_.events(),
            (std::vector<Event>{{"diagnostic", "obs-vkcapture client refused: pid 4242 runs as user " +
                                                   std::to_string(::geteuid() + 1) + ", not " +
                                                   std::to_string(::geteuid())}}));
  EXPECT_TRUE(stranger->wait_closed(std::chrono::milliseconds(1000)));  // closed without a control message
  ASSERT_TRUE(server.client);
  EXPECT_EQ(server.client->name, "pid 1");
  EXPECT_FALSE(diag().clientConnected);  // never recorded as connected

  server.peer_credentials = gc::read_peer_credentials;
  recorder_.clear();
  auto own = quorvi_test::HookClient::connect(name);
  ASSERT_TRUE(own);
  EXPECT_TRUE(gc::accept_client(server));
  EXPECT_EQ(recorder_.events().back().detail, "obs-vkcapture client connected: pid " + std::to_string(::getpid()));
  EXPECT_TRUE(own->read_control(std::chrono::milliseconds(1000)));
}

TEST_F(ImportTest, AcceptFailureKeepsTheClient) {
  start(GameCaptureImportMode::DefaultDmabuf);
  gc::ServerState server = server_with_client();
  server.server_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));  // not listening: EINVAL
  EXPECT_FALSE(gc::accept_client(server));
  EXPECT_EQ(recorder_.events(), (std::vector<Event>{{"diagnostic", "obs-vkcapture accept failed: errno 22"}}));
  EXPECT_TRUE(server.client);
}

// ---- host-mapped conversion ----

TEST(HostMappedPixels, GoldenValues) {
  std::array<std::uint8_t, 8> row{};
  gc::write_10bit_bgra(row.data(), row.size(), 4, 512, 0, 1023, 3, false);
  EXPECT_EQ(row[4], 255);  // blue 1023
  EXPECT_EQ(row[5], 0);
  EXPECT_EQ(row[6], 128);  // (512 * 255 + 511) / 1023
  EXPECT_EQ(row[7], 255);
  gc::write_10bit_bgra(row.data(), row.size(), 0, 1023, 0, 512, 2, true);
  EXPECT_EQ(row[2], 254);  // 10000 nits, Reinhard, sRGB
  EXPECT_EQ(row[1], 0);
  EXPECT_EQ(row[0], 194);  // the curve's middle: 0 and 1023 come out the same whatever its exponents
  EXPECT_EQ(row[3], 170);
  gc::write_10bit_bgra(row.data(), row.size(), 0, 1023, 1023, 1023, 1, false);
  EXPECT_EQ(row[0], 255);
  EXPECT_EQ(row[3], 85);
  EXPECT_EQ(gc::unorm16_byte(65535), 255);
  EXPECT_EQ(gc::unorm16_byte(32768), 128);
  EXPECT_EQ(gc::unorm16_byte(0), 0);
  EXPECT_EQ(gc::half_float_color_byte(0x7C00, false), 255);  // +inf clamps
  EXPECT_EQ(gc::half_float_color_byte(0xFC00, false), 0);    // -inf
  EXPECT_EQ(gc::half_float_color_byte(0x7E00, false), 0);    // NaN
  EXPECT_EQ(gc::half_float_color_byte(0x3C00, false), 255);  // 1.0
  EXPECT_EQ(gc::half_float_color_byte(0x3C00, true), 188);   // Reinhard 0.5, sRGB
  EXPECT_EQ(gc::half_float_color_byte(0x7C00, true), 255);
  EXPECT_EQ(gc::half_float_alpha_byte(0x3800), 128);         // 0.5, no transfer function
  EXPECT_EQ(gc::half_float_alpha_byte(0x7E00), 0);
}

// A host-mapped texture imported through the real import path.
class HostMapped : public ImportTest {
 protected:
  void SetUp() override { start(GameCaptureImportMode::LinearHostMappedDmabuf); }
  // Imports a texture whose buffer holds exactly `bytes` after `offset`.
  void import_picture(quorvi_test::TextureSpec s, const std::vector<std::uint8_t>& bytes) {
    std::array<quorvi::UniqueFd, 4> fds;
    fds[0] = quorvi_test::make_memfd(bytes.size());
    ASSERT_TRUE(quorvi_test::write_memfd(fds[0].get(), 0, bytes));
    import_fds(s, std::move(fds));
    ASSERT_TRUE(current_) << (recorder_.events().empty() ? "" : recorder_.events().back().detail);
  }
  std::vector<std::uint8_t> convert() {
    auto frame = gc::convert_host_mapped_frame(*current_, 77, diagnostics_);
    EXPECT_TRUE(frame);
    if (!frame) return {};
    const auto b = frame->data.bytes();
    return {b.begin(), b.end()};
  }
};

TEST_F(HostMapped, TenBitBitPatternsThroughStaging) {
  std::vector<std::uint8_t> bytes(64 * 16 * 4);
  const std::uint32_t values[2] = {0x3FFFFFFF, 0xFFFFFFFF};
  for (std::size_t p = 0; p < 64 * 16; ++p) std::memcpy(&bytes[p * 4], &values[p % 2], 4);
  import_picture(texture_spec(AR30, 64, 16, 256), bytes);
  convert();
  const auto& s = current_->staging;
  ASSERT_EQ(s.size(), 64u * 16 * 4);
  EXPECT_EQ((std::array<std::uint8_t, 8>{s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]}),
            (std::array<std::uint8_t, 8>{255, 255, 255, 0, 255, 255, 255, 255}));
}

TEST_F(HostMapped, ComponentsLandInTheirChannels) {
  struct Case {
    std::uint32_t f;
    std::uint32_t bpp;
    std::uint32_t color_space;
    std::vector<std::uint8_t> pixel;
    std::array<std::uint8_t, 4> bgra;
  };
  auto u32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  auto u16x4 = [](std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) {
    std::vector<std::uint8_t> v;
    for (std::uint16_t c : {r, g, b, a}) {
      v.push_back(static_cast<std::uint8_t>(c));
      v.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return v;
  };
  const Case cases[] = {
      {AB24, 4, 0, {10, 20, 30, 40}, {30, 20, 10, 40}},
      // AR30: B bits 0-9, G 10-19, R 20-29; R 512, G 0, B 1023.
      {AR30, 4, 0, u32(1023u | 0u << 10 | 512u << 20 | 2u << 30), {255, 0, 128, 170}},
      // AB30: R bits 0-9.
      {AB30, 4, 0, u32(512u | 0u << 10 | 1023u << 20 | 3u << 30), {255, 0, 128, 255}},
      {AB30, 4, gc::VK_COLOR_SPACE_HDR10_ST2084, u32(1023u | 0u << 10 | 0u << 20 | 0u << 30), {0, 0, 254, 0}},
      {AR30, 4, gc::VK_COLOR_SPACE_HDR10_ST2084, u32(0u | 512u << 10 | 1023u << 20 | 1u << 30), {0, 194, 254, 85}},
      {XB48, 8, 0, u16x4(65535, 32768, 0, 65535), {0, 128, 255, 255}},
      {AB4H, 8, 0, u16x4(0x7C00, 0x7E00, 0xFC00, 0x3C00), {0, 0, 255, 255}},
      {AB4H, 8, gc::VK_COLOR_SPACE_HDR10_ST2084, u16x4(0x3C00, 0x0000, 0x3C00, 0x3C00), {188, 0, 188, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(gc::fourcc_to_string(c.f) + " colour space " + std::to_string(c.color_space));
    std::vector<std::uint8_t> bytes;
    for (int p = 0; p < 16 * 16; ++p) bytes.insert(bytes.end(), c.pixel.begin(), c.pixel.end());
    auto s = texture_spec(c.f, 16, 16, static_cast<std::int32_t>(16 * c.bpp));
    s.color_space = c.color_space;
    import_picture(s, bytes);
    convert();
    const auto& st = current_->staging;
    EXPECT_EQ((std::array<std::uint8_t, 4>{st[0], st[1], st[2], st[3]}), c.bgra);
  }
}

TEST_F(HostMapped, FlipEquivalenceBetweenAr24AndAb24) {
  const std::uint32_t w = 32, h = 18;
  auto ar = texture_spec(AR24, w, h, w * 4);
  ar.flip = true;
  import_picture(ar, quorvi_test::make_picture(AR24, w, h, w * 4, 0, std::nullopt));
  const auto from_ar24 = convert();
  auto ab = texture_spec(AB24, w, h, w * 4 + 16);  // a padded stride on the staging path
  ab.flip = true;
  import_picture(ab, quorvi_test::make_picture(AB24, w, h, w * 4 + 16, 0, std::nullopt));
  const auto from_ab24 = convert();
  EXPECT_EQ(from_ar24, from_ab24);

  // And both are the vertical mirror of the unflipped conversion.
  std::vector<std::uint8_t> flipped_source(w * 4 * h);
  const auto upright = quorvi_test::make_picture(AR24, w, h, w * 4, 0, std::nullopt);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(&flipped_source[y * w * 4], &upright[(h - 1 - y) * w * 4], w * 4);
  std::vector<std::uint8_t> expected(w * h * 3 / 2);
  ASSERT_TRUE(linux_screen_capture::bgra_to_nv12({w, h, w, w}, flipped_source, w * 4, expected, false));
  EXPECT_EQ(from_ar24, expected);
}

TEST_F(HostMapped, OddSizesNeverReadPastTheEvenSize) {
  // 1023 x 17 with a 4096-byte stride: the buffer ends exactly after the
  // 16th row (a page boundary), so a read of row 17 would fault; column 1022
  // carries a colour that must not show.
  const std::uint32_t stride = 4096;
  for (const std::uint32_t f : {AR24, AB24}) {
    SCOPED_TRACE(gc::fourcc_to_string(f));
    auto bytes = quorvi_test::make_picture(f, 1022, 16, stride, 0, std::nullopt);
    for (std::uint32_t y = 0; y < 16; ++y) quorvi_test::encode_pixel(f, 255, 0, 255, 255, &bytes[y * stride + 1022 * 4]);
    import_picture(texture_spec(f, 1023, 17, stride), bytes);
    EXPECT_EQ(current_->width, 1022u);
    EXPECT_EQ(current_->height, 16u);
    const auto odd = convert();
    ASSERT_EQ(odd.size(), 1022u * 16 * 3 / 2);
    import_picture(texture_spec(f, 1022, 16, stride), quorvi_test::make_picture(f, 1022, 16, stride, 0, std::nullopt));
    EXPECT_EQ(odd, convert());
  }
}

TEST_F(HostMapped, FrameCarriesNv12AndTheSourceDmabuf) {
  auto s = texture_spec(AB30, 64, 32, 256);
  s.offsets[0] = 512;
  s.modifier = 0;
  import_picture(s, std::vector<std::uint8_t>(512 + 256 * 32, 0x40));
  auto frame = gc::convert_host_mapped_frame(*current_, 1234, diagnostics_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data.len(), 64u * 32 * 3 / 2);
  EXPECT_TRUE(frame->data.is_pooled());
  ASSERT_TRUE(frame->dmabuf);
  EXPECT_EQ(frame->dmabuf->plane_count, 1u);
  EXPECT_EQ(frame->dmabuf->fds[0], current_->plane_fds[0]);
  EXPECT_EQ(frame->dmabuf->fourcc, AB30);
  EXPECT_EQ(frame->dmabuf->strides[0], 256u);
  EXPECT_EQ(frame->dmabuf->offsets[0], 512u);
  EXPECT_EQ(frame->timestamp_us, 1234u);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->y_stride, 64u);
  EXPECT_EQ(frame->uv_stride, 64u);
}

// Every conversion brackets its reads with one begin (flags 1) and exactly
// one end (flags 5) on the first plane, whichever way the frame goes.
TEST_F(HostMapped, CpuAccessIsBegunAndEndedOnceOnEveryPath) {
  struct Case {
    const char* what;
    std::function<void(gc::MappedTexture&)> spoil;
    bool delivered;
    bool stopping = false;  // the server is being stopped: given up, not counted as dropped
  };
  const Case cases[] = {
      {"converted", [](gc::MappedTexture&) {}, true},
      {"odd height", [](gc::MappedTexture& t) { t.height = 15; }, false},
      {"no pool", [](gc::MappedTexture& t) { t.pool.reset(); }, false},
      {"rows outside the source", [](gc::MappedTexture& t) { t.stride = 1 << 20; }, false},
      {"stopping", [](gc::MappedTexture&) {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    import_picture(texture_spec(AB24, 16, 16, 64), std::vector<std::uint8_t>(64 * 16, 7));
    c.spoil(*current_);
    const int fd = current_->plane_fds[0];
    const std::atomic<bool> running{!c.stopping};
    const std::uint64_t dropped = diag().droppedFrameCounter;
    syscall_doubles::take_syncs();
    EXPECT_EQ(gc::convert_host_mapped_frame(*current_, 1, diagnostics_, gc::StopCheck::when_cleared(running))
                  .has_value(),
              c.delivered);
    EXPECT_EQ(syscall_doubles::take_syncs(), (std::vector<syscall_doubles::Sync>{{fd, 1}, {fd, 5}}));
    EXPECT_EQ(diag().droppedFrameCounter, dropped + (c.delivered || c.stopping ? 0 : 1));
  }
}

// A stop is asked about before the first MiB of staging picture and then
// before every further MiB, whatever the texture's shape: 16 rows, which a
// check every so many rows would ask about once, and rows longer than a
// MiB. The check that asks for a stop is the last one the fill makes.
TEST_F(HostMapped, AStopIsAskedAboutBeforeEveryMiBOfStagingPicture) {
  struct Case {
    const char* what;
    std::int32_t width;  // of an XB4H texture of 16 rows
    std::uint64_t stop_at;  // the check that asks for a stop; 0: none
    std::uint64_t checks;
  };
  const Case cases[] = {
      {"rows of a quarter MiB", 65536, 0, 4},
      {"rows of a quarter MiB, stopped at the second check", 65536, 2, 2},
      {"rows of 1.5 MiB", 393216, 0, 24},
      {"rows of 1.5 MiB, stopped at the last check", 393216, 24, 24},
  };
  struct Checks {
    mutable std::uint64_t count = 0;
    std::uint64_t stop_at = 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    import(texture_spec(XB4H, c.width, 16, c.width * 8), std::size_t{8} * c.width * 16, 1);
    ASSERT_TRUE(current_);
    const Checks checks{0, c.stop_at};
    const gc::StopCheck stop{[](const void* context) {
                               const auto& k = *static_cast<const Checks*>(context);
                               return ++k.count == k.stop_at;
                             },
                             &checks};
    const std::uint64_t dropped = diag().droppedFrameCounter;
    EXPECT_EQ(gc::convert_host_mapped_frame(*current_, 1, diagnostics_, stop).has_value(), c.stop_at == 0);
    EXPECT_EQ(checks.count, c.checks);
    EXPECT_EQ(diag().droppedFrameCounter, dropped);  // a frame given up for a stop is no dropped frame
  }
}

// The staging picture is reserved at import but not written: an import
// costs nothing that grows with the picture. Pictures of a frame's size
// made one after another, each after the last was written whole and let
// go, start with no page written and give every page back: what the heap
// kept of the last one would be resident at the next import.
TEST_F(HostMapped, TheStagingPictureIsTouchedFirstByTheFirstFrame) {
  constexpr std::int32_t W = 1920, H = 1080;
  constexpr std::size_t BYTES = std::size_t{W} * H * 4;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    import(texture_spec(AB24, W, H, W * 4), BYTES, 1);
    ASSERT_TRUE(current_);
    ASSERT_EQ(current_->staging.size(), BYTES);
    const std::uint8_t* data = current_->staging.data();
    const auto at_import = quorvi_test::residency(data, BYTES);
    ASSERT_GT(at_import.pages, 0u);
    EXPECT_EQ(at_import.resident, 0u) << "of " << at_import.pages << " pages";
    ASSERT_TRUE(gc::convert_host_mapped_frame(*current_, 1, diagnostics_));
    const auto after = quorvi_test::residency(data, BYTES);
    EXPECT_EQ(after.resident, after.pages);
    current_.reset();
    EXPECT_EQ(quorvi_test::residency(data, BYTES).pages, 0u) << "the picture is still mapped";
  }
}

// A texture that replaces one of its size takes over its pool and staging
// picture (no page of either faults again), and its frames show its own
// picture only; a texture of another size gets its own.
TEST_F(HostMapped, ATextureOfTheSameSizeTakesOverPoolAndStaging) {
  const std::uint32_t w = 64, h = 32;
  auto picture = [&](std::optional<quorvi_test::Rgba> solid) {
    return quorvi_test::make_picture(AB24, w, h, w * 4, 0, solid);
  };
  import_picture(texture_spec(AB24, 16, 16, 64), std::vector<std::uint8_t>(64 * 16, 7));
  import_picture(texture_spec(AB24, w, h, w * 4), picture(quorvi_test::Rgba{200, 10, 10, 255}));
  const auto expected = convert();  // the picture through a staging picture of its own

  import_picture(texture_spec(AB24, w, h, w * 4), picture(std::nullopt));
  const auto* staging = current_->staging.data();
  const auto* pool = current_->pool.get();
  convert();
  import_picture(texture_spec(AB24, w, h, w * 4), picture(quorvi_test::Rgba{200, 10, 10, 255}));
  EXPECT_EQ(current_->staging.data(), staging);
  EXPECT_EQ(current_->pool.get(), pool);
  EXPECT_EQ(convert(), expected);

  import_picture(texture_spec(AB24, w, h + 2, w * 4), std::vector<std::uint8_t>(w * 4 * (h + 2), 7));
  EXPECT_NE(current_->staging.data(), staging);
  EXPECT_NE(current_->pool.get(), pool);
  EXPECT_EQ(current_->staging.size(), std::size_t{w} * 4 * (h + 2));
}

TEST_F(HostMapped, NoFreeBufferDropsAndCounts) {
  import_picture(texture_spec(AR24, 16, 16, 64), std::vector<std::uint8_t>(64 * 16, 7));
  std::vector<linux_screen_capture::VideoFrame> held;
  for (int i = 0; i < 8; ++i) {
    auto f = gc::convert_host_mapped_frame(*current_, 1, diagnostics_);
    ASSERT_TRUE(f);
    held.push_back(std::move(*f));
  }
  const int fd = current_->plane_fds[0];
  syscall_doubles::take_syncs();
  EXPECT_FALSE(gc::convert_host_mapped_frame(*current_, 1, diagnostics_));
  EXPECT_EQ(syscall_doubles::take_syncs(), (std::vector<syscall_doubles::Sync>{{fd, 1}, {fd, 5}}));
  EXPECT_EQ(diag().droppedFrameCounter, 1u);
  held.pop_back();  // a released frame returns its buffer
  EXPECT_TRUE(gc::convert_host_mapped_frame(*current_, 1, diagnostics_));
  EXPECT_EQ(diag().droppedFrameCounter, 1u);
}

}  // namespace
