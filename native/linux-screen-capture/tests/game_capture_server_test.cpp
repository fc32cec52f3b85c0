// The running server against the hook client of our own. The program moves
// itself into a private network namespace before main, so that the fixed
// abstract socket name never collides with another test program.
#include <fcntl.h>
#include <linux/falloc.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "game_capture/messages.h"
#include "game_capture/server_loop.h"
#include "game_capture/stream.h"
#include "game_capture_test_support.h"
#include "hook_client.h"

// Allocation failure on request: while armed, every allocation through
// operator new and every private anonymous mapping (the storage of frame-
// sized buffers) of at least this many bytes fails, as an exhausted heap or
// address space would. Every form that pairs with the deletes below is
// replaced, so the sanitizers' own allocators see one consistent malloc and
// free.
namespace failing_allocations {
std::atomic<std::size_t> from_bytes{0};  // 0: disarmed

void* allocate(std::size_t size) {
  const std::size_t limit = from_bytes.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Out of line, so that the compiler never sees a free of what a new returned.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace failing_allocations

// Replaces the C library's mmap for the whole program. It can be called
// before a sanitizer's runtime has started, so nothing in it is
// instrumented, and what it does not refuse goes straight to the kernel
// (the sanitizers' munmap still sees every unmapping).
extern "C" __attribute__((no_sanitize("address", "thread", "undefined")))
void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t offset) {
  const std::size_t limit = failing_allocations::from_bytes.load(std::memory_order_relaxed);
  if ((flags & MAP_ANONYMOUS) != 0 && limit != 0 && len >= limit) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, offset));
}

void* operator new(std::size_t size) {
  if (void* p = failing_allocations::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_allocations::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_allocations::allocate(size); }
void operator delete(void* p) noexcept { failing_allocations::release(p); }
void operator delete[](void* p) noexcept { failing_allocations::release(p); }
void operator delete(void* p, std::size_t) noexcept { failing_allocations::release(p); }
void operator delete[](void* p, std::size_t) noexcept { failing_allocations::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_allocations::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing_allocations::release(p); }

namespace gc = linux_screen_capture::game_capture;
using game_capture_test::Event;
using game_capture_test::eventually;
using quorvi_test::fourcc;
using namespace std::chrono_literals;

namespace {

struct PrivateNetwork {
  bool ok = false;
  std::string why;
  PrivateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) {
      ok = true;
      return;
    }
    const int as_root = errno;
    // Without root: a user namespace first (the process is still
    // single-threaded here, before main).
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      ok = true;
      return;
    }
    why = std::string("cannot enter a private network namespace: unshare(CLONE_NEWNET): ") + std::strerror(as_root) +
          "; unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(errno);
  }
};
const PrivateNetwork g_network;

// Time bounds of the measuring tests, which the sanitizers' bookkeeping of
// large mappings stretches several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double SANITIZED_SLOWDOWN = 5;
#else
constexpr double SANITIZED_SLOWDOWN = 1;
#endif

constexpr std::uint32_t AR24 = fourcc('A', 'R', '2', '4'), AB30 = fourcc('A', 'B', '3', '0'),
                        NV12 = fourcc('N', 'V', '1', '2');

struct FrameInfo {
  std::uint64_t timestamp_us;
  std::uint32_t width;
  std::size_t bytes;
  bool dmabuf;
};

class FrameRecorder {
 public:
  linux_screen_capture::FrameCallback callback() {
    return linux_screen_capture::make_frame_callback([this](linux_screen_capture::VideoFrame frame) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back({frame.timestamp_us, frame.width, frame.data.len(), frame.is_dmabuf()});
        if (frames_.size() == hook_at_) hook = hook_;
      }
      if (hook) hook();
    });
  }
  std::vector<FrameInfo> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  void on_frame(std::size_t n, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_at_ = n;
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FrameInfo> frames_;
  std::size_t hook_at_ = 0;
  std::function<void()> hook_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << g_network.why;
    ::unsetenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV);
    baseline_ = game_capture_test::ResourceCounts{};
  }
  void TearDown() override {
    stream_.reset();
    ::unsetenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV);
    if (g_network.ok) {
      EXPECT_EQ(game_capture_test::ResourceCounts{}, baseline_) << "descriptors or mappings leaked";
    }
  }
  // Into `sink`, or the recorder when none is given.
  void open(std::uint32_t fps = 60, linux_screen_capture::FrameCallback sink = nullptr) {
    if (!sink) sink = frames_.callback();
    auto opened = gc::GameCaptureVideoStream::open(fps, std::move(sink), events_.callback());
    ASSERT_TRUE(opened) << gc::display(opened.error());
    stream_ = std::move(*opened);
  }
  gc::GameCaptureDiagnostics diag() const { return stream_->diagnostics(); }
  quorvi_test::HookClient connect() {
    auto client = quorvi_test::HookClient::connect();
    EXPECT_TRUE(client);
    return std::move(*client);
  }
  std::string pid_name() const { return "pid " + std::to_string(::getpid()); }
  static std::array<std::uint8_t, 4> head(const std::optional<std::array<std::uint8_t, 32>>& m) {
    EXPECT_TRUE(m);
    if (!m) return {};
    return {(*m)[0], (*m)[1], (*m)[2], (*m)[3]};
  }
  // Sends a texture backed by fresh memfds (closed here after sending).
  void send_texture(quorvi_test::HookClient& client, const quorvi_test::TextureSpec& spec, int fd_count,
                    std::size_t size) {
    std::vector<quorvi::UniqueFd> owned;
    std::vector<int> raw;
    for (int i = 0; i < fd_count; ++i) {
      owned.push_back(quorvi_test::make_memfd(size));
      raw.push_back(owned.back().get());
    }
    ASSERT_TRUE(client.send_texture(spec, raw));
  }

  game_capture_test::ResourceCounts baseline_;
  FrameRecorder frames_;
  game_capture_test::EventRecorder events_;
  std::unique_ptr<gc::GameCaptureVideoStream> stream_;
};

TEST_F(ServerTest, OpenThenDropSendsClosedOnTheServerThread) {
  // Reads the record while ("closed", "") is being sent, during the drop.
  std::atomic<gc::GameCaptureVideoStream*> self{nullptr};
  std::optional<std::string> last_diagnostic_at_close;
  auto recorder = events_.callback();
  auto lifecycle = linux_screen_capture::make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
    if (kind == "closed") last_diagnostic_at_close = self.load()->diagnostics().lastDiagnostic;
    (*recorder)(kind, detail);
  });
  auto opened = gc::GameCaptureVideoStream::open(60, frames_.callback(), lifecycle);
  ASSERT_TRUE(opened);
  stream_ = std::move(*opened);
  self = stream_.get();
  const auto d = diag();
  EXPECT_FALSE(d.clientConnected);
  EXPECT_EQ(d.frameCounter + d.droppedFrameCounter + d.laggedFrameCounter + d.unsupportedFrameCounter, 0u);
  EXPECT_EQ(d.supportedImportModes.size(), 4u);
  EXPECT_FALSE(d.connectedClient || d.width || d.textureFormat || d.lastPresentTimestampUs);
  {
    auto client = connect();
    EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
    ASSERT_TRUE(events_.wait_for("obs-vkcapture client connected: " + pid_name()));
    EXPECT_EQ(events_.thread_name(), gc::GAME_CAPTURE_THREAD_NAME);
  }
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client disconnected"));
  const auto before = std::chrono::steady_clock::now();
  stream_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_EQ(events_.events().back(), (Event{"closed", ""}));
  EXPECT_EQ(last_diagnostic_at_close, "obs-vkcapture client disconnected");
}

TEST_F(ServerTest, ClientDataNamesAndRefusalsKeepTheClient) {
  open();
  auto client = connect();
  EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client connected: " + pid_name()));
  EXPECT_EQ(diag().connectedClient, pid_name());
  EXPECT_EQ(diag().connectedPid, ::getpid());
  // The listening socket and both ends of the connection.
  const std::size_t connected_fds = quorvi::count_open_fds();
  ASSERT_EQ(connected_fds, baseline_.fds + 3);

  struct Name {
    std::string bytes;
    std::string shown;
  };
  const Name names[] = {
      {std::string("game.exe\0\0\0", 11), "game.exe"},
      {std::string(48, 'g'), std::string(48, 'g')},
      {"ab\xff" "cd", "ab\xEF\xBF\xBD" "cd"},
      {"  \t spaced.exe \u3000", "spaced.exe"},
      {"   ", ""},
  };
  for (const auto& n : names) {
    ASSERT_TRUE(client.send_client_data(n.bytes));
    EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0})) << n.shown;
    ASSERT_TRUE(events_.wait_for("obs-vkcapture client identified: " + n.shown)) << n.shown;
    EXPECT_EQ(diag().connectedClient, n.shown);
  }

  const auto data = quorvi_test::encode_client_data("game.exe");
  struct Bad {
    const char* what;
    std::function<void()> send;
    std::string text;
  };
  auto memfds = [](int n) {
    std::vector<quorvi::UniqueFd> v;
    for (int i = 0; i < n; ++i) v.push_back(quorvi_test::make_memfd(4096));
    return v;
  };
  auto raw = [](const std::vector<quorvi::UniqueFd>& v) {
    std::vector<int> r;
    for (const auto& fd : v) r.push_back(fd.get());
    return r;
  };
  auto bad_texture = [&](quorvi_test::TextureSpec s, int fds) {
    return [&, s, fds] {
      const auto owned = memfds(fds);
      ASSERT_TRUE(client.send_texture(s, raw(owned)));
    };
  };
  const Bad cases[] = {
      {"127-byte client data", [&] { client.send_raw(std::span(data).first(127)); },
       "invalid obs-vkcapture client data size: 127"},
      {"127-byte texture data",
       [&] {
         const auto owned = memfds(1);
         const auto t = quorvi_test::encode_texture_data(quorvi_test::texture_spec(AR24, 64, 64, 256));
         client.send_raw(std::span(t).first(127), raw(owned));
       },
       "invalid obs-vkcapture texture data size: 127"},
      {"fd_count 0", bad_texture(quorvi_test::texture_spec(AR24, 64, 64, 256, 0), 2), "invalid obs-vkcapture texture data"},
      {"fd_count 5", bad_texture(quorvi_test::texture_spec(AR24, 64, 64, 256, 5), 2), "invalid obs-vkcapture texture data"},
      {"width 0", bad_texture(quorvi_test::texture_spec(AR24, 0, 64, 256), 1), "invalid obs-vkcapture texture data"},
      {"height -1", bad_texture(quorvi_test::texture_spec(AR24, 64, -1, 256), 1), "invalid obs-vkcapture texture data"},
      {"one fd for two planes", bad_texture(quorvi_test::texture_spec(NV12, 64, 64, 64, 2), 1),
       "obs-vkcapture sent 1 fds but metadata expected 2"},
      {"three fds for one plane", bad_texture(quorvi_test::texture_spec(AR24, 64, 64, 256), 3),
       "obs-vkcapture sent 3 fds but metadata expected 1"},
      {"type 12",
       [&] {
         auto m = data;
         m[0] = 12;
         const auto owned = memfds(2);
         client.send_raw(m, raw(owned));
       },
       "unknown obs-vkcapture message type: 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    c.send();
    ASSERT_TRUE(events_.wait_for(c.text));
    // Every received descriptor is closed.
    EXPECT_TRUE(eventually([&] { return quorvi::count_open_fds() == connected_fds; }))
        << quorvi::count_open_fds() << " vs " << connected_fds;
    EXPECT_EQ(diag().lastDiagnostic, c.text);
    EXPECT_TRUE(diag().clientConnected);
  }
  // Descriptors on a client data message are closed, and the message works.
  {
    const auto owned = memfds(3);
    ASSERT_TRUE(client.send_client_data("with-fds", raw(owned)));
  }
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client identified: with-fds"));
  EXPECT_TRUE(eventually([&] { return quorvi::count_open_fds() == connected_fds; }));
  // Five descriptors for four planes: four are imported, the fifth closed.
  {
    const auto owned = memfds(5);
    ASSERT_TRUE(client.send_texture(quorvi_test::texture_spec(AR24, 64, 16, 256, 4), raw(owned)));
  }
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x16 fourcc=AR24 modifier=0"));
  EXPECT_TRUE(eventually([&] { return quorvi::count_open_fds() == connected_fds + 4; }));
  EXPECT_EQ(diag().unsupportedFrameCounter, 0u);
}

TEST_F(ServerTest, SecondClientReplacesTheFirst) {
  open();
  auto first = connect();
  head(first.read_control(2000ms));
  send_texture(first, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"));
  ASSERT_TRUE(eventually([&] { return frames_.count() > 2; }));
  EXPECT_EQ(diag().width, 64u);
  events_.clear();
  auto second = connect();
  EXPECT_EQ(head(second.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_TRUE(first.wait_closed(2000ms));
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client connected: " + pid_name()));
  const auto d = diag();
  EXPECT_TRUE(d.clientConnected);
  EXPECT_FALSE(d.width || d.textureFormat || d.textureModifier);
  const std::size_t frames_then = frames_.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(frames_.count(), frames_then + 1);  // the texture left with the first client
  for (const auto& e : events_.events()) {
    EXPECT_NE(e.detail, "obs-vkcapture client disconnected");
    EXPECT_NE(e.detail, "obs-vkcapture client closed");
  }
}

TEST_F(ServerTest, DisconnectTextsAndTheServerKeepsListening) {
  open();
  {
    auto client = connect();
    head(client.read_control(2000ms));
    send_texture(client, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
    ASSERT_TRUE(eventually([&] { return frames_.count() > 0; }));
  }  // closed: a hang-up
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client disconnected"));
  EXPECT_FALSE(diag().clientConnected);
  EXPECT_FALSE(diag().width);
  const std::size_t after_hangup = frames_.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames_.count(), after_hangup);

  auto client = connect();
  head(client.read_control(2000ms));
  ::shutdown(client.fd(), SHUT_WR);  // end of stream, the socket still open
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client closed"));
  EXPECT_FALSE(diag().clientConnected);
  EXPECT_EQ(diag().lastDiagnostic, "obs-vkcapture client closed");
}

// A hang-up and a new connection that arrive together: the results polled
// for the old connection must never tear down the new one.
TEST_F(ServerTest, NewHookRightAfterAHangUpStays) {
  open();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto old_hook = connect();
    head(old_hook.read_control(2000ms));
    old_hook.close();
    auto new_hook = connect();
    EXPECT_EQ(head(new_hook.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
    EXPECT_FALSE(new_hook.wait_closed(30ms));
    EXPECT_TRUE(diag().clientConnected);
  }
}

TEST_F(ServerTest, BindFailsWhileAnotherProcessListens) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, gc::VKCAPTURE_SOCKET_NAME.data(), gc::VKCAPTURE_SOCKET_NAME.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + gc::VKCAPTURE_SOCKET_NAME.size());
    const char ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    char c;
    [[maybe_unused]] auto r = ::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto opened = gc::GameCaptureVideoStream::open(60, frames_.callback(), events_.callback());
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), gc::GameCaptureError::Bind);
  EXPECT_EQ(gc::display(opened.error()), "Bind");
  EXPECT_TRUE(events_.events().empty());
  // The name is free again.
  open();
}

TEST_F(ServerTest, PacingOnTheGridWithLagOnlyWhileATextureIsCurrent) {
  open(60);
  auto client = connect();
  head(client.read_control(2000ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(diag().frameCounter, 0u);
  EXPECT_EQ(diag().laggedFrameCounter, 0u);  // no texture, no lag, however long

  // One slow sink call of 60 ms makes the next tick more than two intervals
  // late: they are skipped and counted.
  frames_.on_frame(10, [] { std::this_thread::sleep_for(60ms); });
  send_texture(client, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
  ASSERT_TRUE(eventually([&] { return frames_.count() >= 60; }, 5000ms));
  client.close();
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client disconnected"));
  const auto d = diag();
  const auto frames = frames_.frames();
  ASSERT_EQ(d.frameCounter, frames.size());
  EXPECT_EQ(d.lastPresentTimestampUs, static_cast<std::int64_t>(frames.back().timestamp_us));
  EXPECT_GE(d.laggedFrameCounter, 2u);
  const double interval_us = 1e6 / 60;
  // Every grid point between the first and the last frame was either
  // delivered or counted as lagged.
  const double span = static_cast<double>(frames.back().timestamp_us - frames.front().timestamp_us) / interval_us;
  const double accounted = static_cast<double>(d.frameCounter + d.laggedFrameCounter - 1);
  EXPECT_NEAR(accounted, span, 2.5) << "frames " << d.frameCounter << " lagged " << d.laggedFrameCounter;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].timestamp_us, frames[i - 1].timestamp_us);
    EXPECT_TRUE(frames[i].dmabuf);
    EXPECT_EQ(frames[i].bytes, 0u);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(diag().frameCounter, d.frameCounter);
  EXPECT_EQ(diag().laggedFrameCounter, d.laggedFrameCounter);  // no texture: nothing more is counted
}

TEST_F(ServerTest, HostMappedFramesContinueFromTheOldTextureAfterAFailedImport) {
  ::setenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV, " cpu ", 1);
  open(120);
  auto client = connect();
  EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  send_texture(client, quorvi_test::texture_spec(AB30, 64, 32, 256), 1, 256 * 32);
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x32 fourcc=AB30 modifier=0"));
  ASSERT_TRUE(eventually([&] { return frames_.count() >= 3; }));
  const auto f = frames_.frames().back();
  EXPECT_EQ(f.bytes, 64u * 32 * 3 / 2);
  EXPECT_TRUE(f.dmabuf);
  send_texture(client, quorvi_test::texture_spec(NV12, 64, 32, 64), 1, 4096);
  EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  const std::size_t after_refusal = frames_.count();
  ASSERT_TRUE(eventually([&] { return frames_.count() >= after_refusal + 3; }));
  const auto d = diag();
  EXPECT_EQ(d.unsupportedFrameCounter, 1u);
  EXPECT_EQ(d.textureFormat, "AB30");
  EXPECT_EQ(d.importMode, "linear-host-mapped-dmabuf");
  EXPECT_EQ(d.droppedFrameCounter, 0u);
}

TEST_F(ServerTest, LadderSurvivesANewClient) {
  open();
  {
    auto client = connect();
    head(client.read_control(2000ms));
    send_texture(client, quorvi_test::texture_spec(fourcc('A', 'B', '4', 'H'), 64, 64, 512), 1, 64 * 512);
    EXPECT_EQ(head(client.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  }
  // The hang-up may be read as the end of stream while the server is still
  // receiving after the refusal.
  ASSERT_TRUE(events_.wait_for_any({"obs-vkcapture client disconnected", "obs-vkcapture client closed"}));
  auto next = connect();
  EXPECT_EQ(head(next.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(diag().importMode, "no-modifiers-dmabuf");
}

// The SIGBUS attack: a hook walks the ladder down to the host-mapped mode,
// sends a buffer that it can shrink and truncates it once the server has
// answered. That buffer is refused before anything maps it, and a sealed one
// cannot be truncated at all, so the host lives on.
TEST_F(ServerTest, AHookThatTruncatesItsBufferCannotCrashTheHost) {
  open(120);
  auto hook = connect();
  head(hook.read_control(2000ms));
  for (int i = 0; i < 3; ++i) {
    send_texture(hook, quorvi_test::texture_spec(fourcc('A', 'B', '4', 'H'), 64, 64, 512), 1, 64 * 512);
    head(hook.read_control(2000ms));
  }
  ASSERT_EQ(diag().importMode, "linear-host-mapped-dmabuf");
  const auto spec = quorvi_test::texture_spec(AR24, 64, 64, 256);
  const auto picture = quorvi_test::make_picture(AR24, 64, 64, 256, 0, std::nullopt);

  auto unsealed = quorvi_test::make_memfd(picture.size(), "quorvi-test-dmabuf", quorvi_test::MemfdSeals::None);
  ASSERT_TRUE(quorvi_test::write_memfd(unsealed.get(), 0, picture));
  const int unsealed_fd = unsealed.get();
  ASSERT_TRUE(hook.send_texture(spec, {&unsealed_fd, 1}));
  EXPECT_EQ(head(hook.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  ASSERT_TRUE(events_.wait_for("obs-vkcapture host-mapped backend received an fd whose size can change"));
  EXPECT_EQ(game_capture_test::count_test_mappings(), 0u);
  EXPECT_EQ(::ftruncate(unsealed_fd, 0), 0);
  unsealed.reset();
  EXPECT_EQ(diag().unsupportedFrameCounter, 4u);
  EXPECT_FALSE(diag().width);

  auto sealed = quorvi_test::make_memfd(picture.size());
  ASSERT_TRUE(quorvi_test::write_memfd(sealed.get(), 0, picture));
  const int sealed_fd = sealed.get();
  ASSERT_TRUE(hook.send_texture(spec, {&sealed_fd, 1}));
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"));
  EXPECT_EQ(game_capture_test::count_test_mappings(), 1u);
  EXPECT_NE(::ftruncate(sealed_fd, 0), 0);
  EXPECT_EQ(errno, EPERM);
  const std::size_t after_truncation = frames_.count();
  ASSERT_TRUE(eventually([&] { return frames_.count() >= after_truncation + 10; }));
  EXPECT_EQ(frames_.frames().back().bytes, 64u * 64 * 3 / 2);
  EXPECT_EQ(diag().droppedFrameCounter, 0u);
  sealed.reset();
  hook.close();
  ASSERT_TRUE(events_.wait_for_any({"obs-vkcapture client disconnected", "obs-vkcapture client closed"}));
  // The event is told before the texture goes: its mapping is waited for.
  EXPECT_TRUE(eventually([] { return game_capture_test::count_test_mappings() == 0; }, 10s))
      << game_capture_test::count_test_mappings() << " mappings left";

  // A well-behaved hook is then served.
  auto next = connect();
  EXPECT_EQ(head(next.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  send_texture(next, spec, 1, picture.size());
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"));
  const std::size_t served = frames_.count();
  EXPECT_TRUE(eventually([&] { return frames_.count() >= served + 3; }));
}

// No seal stops the owner of a file from punching its pages out, and on
// the huge-page file system that also gives up the reservation behind every
// mapping of it: once the owner takes the freed page, the next fault on a
// mapping is SIGBUS. This hook fills a huge page, sends it, punches it out
// and takes the page back, while the server (host-mapped) or a sink that
// keeps a mapping of each texture and reads it every frame (zero-copy)
// would be reading it. Where a huge page is set aside (vm.nr_hugepages)
// the file holds a real one; elsewhere it holds none and the refusal is
// what is seen.
TEST_F(ServerTest, AHookThatPunchesOutItsHugePagesCannotCrashTheHost) {
  for (const bool host_mapped : {false, true}) {
    SCOPED_TRACE(host_mapped ? "host-mapped" : "zero-copy");
    if (host_mapped) ::setenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV, "cpu", 1);
    const game_capture_test::ResourceCounts before;
    std::size_t size = 0;
    auto huge = quorvi_test::make_huge_page_memfd(size);
    if (!huge) GTEST_SKIP() << "this kernel makes no huge-page memfd";
    void* fill = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, huge.get(), 0);
    const bool backed = fill != MAP_FAILED;
    if (backed) {
      std::memset(fill, 0x80, size);  // the file owns the page from here on
      ::munmap(fill, size);
    }

    struct Kept {
      int fd = -1;
      void* address = MAP_FAILED;
      std::size_t length = 0;
    };
    Kept kept;  // the server thread's alone while the stream runs
    std::atomic<std::size_t> frames{0};
    auto sink = linux_screen_capture::make_frame_callback([&](linux_screen_capture::VideoFrame frame) {
      if (!frame.dmabuf) return;
      const int fd = frame.dmabuf->fds[0];
      if (fd != kept.fd) {
        if (kept.address != MAP_FAILED) ::munmap(kept.address, kept.length);
        kept.length = std::size_t{frame.dmabuf->offsets[0]} + std::size_t{frame.y_stride} * frame.height;
        kept.address = ::mmap(nullptr, kept.length, PROT_READ, MAP_SHARED, fd, 0);
        kept.fd = kept.address != MAP_FAILED ? fd : -1;
        if (kept.address == MAP_FAILED) return;
      }
      (void)static_cast<const volatile std::uint8_t*>(kept.address)[kept.length - 1];
      frames.fetch_add(1);
    });
    events_.clear();
    open(120, sink);
    ASSERT_TRUE(stream_);
    auto hook = connect();
    head(hook.read_control(2000ms));

    const auto width = static_cast<std::int32_t>(size / 512 / 4);  // 512 rows fill the page
    const int raw = huge.get();
    ASSERT_TRUE(hook.send_texture(quorvi_test::texture_spec(AR24, width, 512, width * 4), {&raw, 1}));
    const std::string refusal = std::string("obs-vkcapture ") + (host_mapped ? "host-mapped" : "DMA-BUF") +
                                " backend received an fd whose pages its sender can take away (file system "
                                "0x958458f6)";
    // Refused, or served long enough for every reader to hold its mapping.
    EXPECT_TRUE(eventually([&] { return events_.wait_for(refusal, 0ms) || frames.load() >= 3; }));
    ASSERT_EQ(::fallocate(huge.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)), 0);
    std::size_t taken_size = 0;
    auto taker = quorvi_test::make_huge_page_memfd(taken_size, "quorvi-test-taker");
    if (backed && taker) {
      void* take = ::mmap(nullptr, taken_size, PROT_READ | PROT_WRITE, MAP_SHARED, taker.get(), 0);
      ASSERT_NE(take, MAP_FAILED) << "the punched-out page did not come back";
      std::memset(take, 1, taken_size);
      ::munmap(take, taken_size);
    }
    // Several ticks at 120 fps: none may have read the punched-out page.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(events_.wait_for(refusal, 0ms));
    EXPECT_EQ(frames.load(), 0u);
    EXPECT_EQ(diag().unsupportedFrameCounter, 1u);
    head(hook.read_control(2000ms));

    // The same hook is served as soon as it sends an ordinary memfd.
    send_texture(hook, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
    EXPECT_TRUE(eventually([&] { return frames.load() >= 3; }));
    hook.close();
    stream_.reset();
    if (kept.address != MAP_FAILED) ::munmap(kept.address, kept.length);
    huge.reset();
    taker.reset();
    ::unsetenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV);
    EXPECT_EQ(game_capture_test::ResourceCounts{}, before) << "descriptors or mappings stayed open";
  }
}

// Zero-copy planes go to sinks that map them as their layout says, and a
// read past the end of a descriptor is SIGBUS for the host. The sink here
// does just that (reads the last byte of plane 0's rows and of an NV12
// frame's chroma rows), so a plane smaller than its layout that got
// through would end this program.
TEST_F(ServerTest, ZeroCopyPlanesReachTheSinkOnlyWhenTheirDescriptorsHoldThem) {
  struct Case {
    const char* what;
    quorvi_test::TextureSpec spec;
    std::size_t size;  // of each memfd
    int open_flags;    // how the memfds are reopened before sending; 0: as made
    std::string refusal;  // empty: served
  };
  auto with = [](quorvi_test::TextureSpec s, auto change) {
    change(s);
    return s;
  };
  const auto ar24 = quorvi_test::texture_spec(AR24, 64, 32, 256);
  const auto nv12 = with(quorvi_test::texture_spec(NV12, 64, 64, 64, 2), [](auto& s) { s.offsets[1] = 4096; });
  // Its luma rows fill a page: chroma rows read past them fault.
  const auto nv12_one = quorvi_test::texture_spec(NV12, 64, 64, 64);
  const Case cases[] = {
      {"too small", ar24, 4096, 0, "obs-vkcapture DMA-BUF plane 0 too small: required 8192, size 4096"},
      {"offset past the end", with(ar24, [](auto& s) { s.offsets[0] = 2147418112; }), 8192, 0,
       "obs-vkcapture DMA-BUF plane 0 too small: required 2147426304, size 8192"},
      {"stride overflow", with(ar24, [](auto& s) { s.strides[0] = 2147483647; }), 8192, 0,
       "obs-vkcapture DMA-BUF plane 0 too small: required 68719476704, size 8192"},
      {"exact fit", ar24, 8192, 0, ""},
      {"two planes", nv12, 6144, 0, ""},
      {"second plane starts at its end", with(nv12, [](auto& s) { s.offsets[1] = 8192; }), 8192, 0,
       "obs-vkcapture DMA-BUF plane 1 too small: required 10240, size 8192"},
      {"NV12 chroma rows past the second descriptor's end", with(nv12, [](auto& s) { s.offsets[1] = 4032; }), 4096, 0,
       "obs-vkcapture DMA-BUF plane 1 too small: required 6080, size 4096"},
      {"NV12 in one descriptor with its luma rows only", nv12_one, 4096, 0,
       "obs-vkcapture DMA-BUF plane 0 too small: required 6144, size 4096"},
      {"NV12 in one descriptor with its chroma rows", nv12_one, 6144, 0, ""},
      {"NV12 in one descriptor, stride overflow", with(nv12_one, [](auto& s) { s.strides[0] = 2147483647; }), 6144, 0,
       "obs-vkcapture DMA-BUF plane 0 too small: required 206158430112, size 6144"},
      {"write-only descriptor", ar24, 8192, O_WRONLY,
       "obs-vkcapture DMA-BUF backend received an fd that is not open for reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const game_capture_test::ResourceCounts before;
    std::atomic<std::size_t> frames{0};
    std::atomic<unsigned> last_bytes{0};
    // Reads the last byte of `rows` rows of `stride` bytes from `offset`.
    auto read_last = [&](int fd, std::size_t offset, std::size_t stride, std::size_t rows) {
      const std::size_t end = offset + stride * rows;
      void* map = ::mmap(nullptr, end, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) return false;
      last_bytes += static_cast<const volatile std::uint8_t*>(map)[end - 1];
      ::munmap(map, end);
      return true;
    };
    auto sink = linux_screen_capture::make_frame_callback([&](linux_screen_capture::VideoFrame frame) {
      if (!frame.dmabuf) return;
      const auto& d = *frame.dmabuf;
      if (!read_last(d.fds[0], d.offsets[0], frame.y_stride, frame.height)) return;
      if (d.fourcc == NV12) {
        // The chroma rows: the second plane's, or right after the luma
        // rows of a single descriptor.
        const bool own = d.plane_count > 1;
        const std::size_t luma_end = std::size_t{d.offsets[0]} + std::size_t{frame.y_stride} * frame.height;
        if (!read_last(own ? d.fds[1] : d.fds[0], own ? d.offsets[1] : luma_end, frame.uv_stride, frame.height / 2)) {
          return;
        }
      }
      frames.fetch_add(1);
    });
    events_.clear();
    open(120, sink);
    ASSERT_TRUE(stream_);
    auto hook = connect();
    head(hook.read_control(2000ms));
    {
      std::vector<quorvi::UniqueFd> owned;
      std::vector<int> raw;
      for (int i = 0; i < c.spec.fd_count; ++i) {
        owned.push_back(quorvi_test::make_memfd(c.size));
        if (c.open_flags != 0) {
          const std::string path = "/proc/self/fd/" + std::to_string(owned.back().get());
          owned.back() = quorvi::UniqueFd(::open(path.c_str(), c.open_flags | O_CLOEXEC));
          ASSERT_TRUE(owned.back());
        }
        raw.push_back(owned.back().get());
      }
      ASSERT_TRUE(hook.send_texture(c.spec, raw));
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(eventually([&] { return frames.load() >= 3; }));
      EXPECT_EQ(diag().unsupportedFrameCounter, 0u);  // served at once
    } else {
      ASSERT_TRUE(events_.wait_for(c.refusal));
      head(hook.read_control(2000ms));
      EXPECT_EQ(diag().unsupportedFrameCounter, 1u);
      // Several ticks at 120 fps pass with nothing to deliver.
      std::this_thread::sleep_for(60ms);
      EXPECT_EQ(frames.load(), 0u);
      // The same hook is served as soon as it sends a texture that fits.
      send_texture(hook, ar24, 1, 8192);
      EXPECT_TRUE(eventually([&] { return frames.load() >= 3; }));
    }
    hook.close();
    stream_.reset();
    EXPECT_EQ(game_capture_test::ResourceCounts{}, before) << "descriptors or mappings stayed open";
  }
}

// The most a host-mapped texture may ask for (8192 x 8192 XB24: a 256 MiB
// staging picture), sent back to back for as long as the socket takes
// them. Each import must be cheap and end its batch, or the drop waits for
// a queue of them on top of the frame in progress.
TEST_F(ServerTest, AFloodOfTheLargestHostMappedTexturesDoesNotHoldTheDrop) {
  ::setenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV, "cpu", 1);
  constexpr std::int32_t SIDE = 8192;
  const auto spec = quorvi_test::texture_spec(fourcc('X', 'B', '2', '4'), SIDE, SIDE, SIDE * 4);
  auto buffer = quorvi_test::make_memfd(std::size_t{SIDE} * SIDE * 4);
  const int raw = buffer.get();
  std::atomic<bool> dropping{false};
  std::atomic<std::size_t> imported{0}, imported_while_dropping{0};
  auto recorder = events_.callback();
  auto lifecycle = linux_screen_capture::make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
    if (detail.starts_with("obs-vkcapture texture mapped")) {
      imported.fetch_add(1);
      if (dropping.load()) imported_while_dropping.fetch_add(1);
      return;
    }
    (*recorder)(kind, detail);
  });
  auto opened = gc::GameCaptureVideoStream::open(60, frames_.callback(), lifecycle);
  ASSERT_TRUE(opened);
  stream_ = std::move(*opened);
  auto hook = connect();
  EXPECT_EQ(head(hook.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    // Bounded, so that a server that never lets go shows as a slow drop
    // rather than a test that never ends.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      if (!hook.send_texture(spec, {&raw, 1})) break;
    }
  });
  // Dropped while textures replace each other and frames are converted,
  // not before the first (which takes seconds in the sanitized builds).
  const bool flowing = eventually([&] { return imported.load() >= 2 && frames_.count() >= 1; }, 30s);
  const auto before = std::chrono::steady_clock::now();
  dropping = true;
  stream_.reset();
  const auto drop = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before);
  stop = true;
  flooder.join();
  EXPECT_TRUE(flowing);
  std::printf("[ measured ] drop under a flood of %dx%d XB24 host-mapped textures: %.1f ms; %zu imported, %zu while "
              "dropping, %zu frames\n",
              SIDE, SIDE, drop.count(), imported.load(), imported_while_dropping.load(), frames_.count());
  // One import can be in progress when the drop begins; no batch of them
  // may follow it.
  EXPECT_LE(imported_while_dropping.load(), 1u);
  EXPECT_LT(drop.count(), SANITIZED_SLOWDOWN * 1000.0);
  ASSERT_FALSE(events_.events().empty());
  EXPECT_EQ(events_.events().back(), (Event{"closed", ""}));
}

// A hook that keeps its socket readable (client data back to back, as fast
// as the socket takes it) while frames are due and the stream is dropped.
TEST_F(ServerTest, AFloodingHookNeitherStarvesFramesNorHoldsTheDrop) {
  // Identifications are only counted: a flood makes hundreds of thousands.
  std::atomic<std::size_t> identified{0};
  auto recorder = events_.callback();
  auto lifecycle = linux_screen_capture::make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
    if (detail.starts_with("obs-vkcapture client identified")) {
      identified.fetch_add(1, std::memory_order_relaxed);
    } else {
      (*recorder)(kind, detail);
    }
  });
  auto opened = gc::GameCaptureVideoStream::open(60, frames_.callback(), lifecycle);
  ASSERT_TRUE(opened);
  stream_ = std::move(*opened);
  auto hook = connect();
  head(hook.read_control(2000ms));
  send_texture(hook, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"));

  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    // Many messages per write, so that the socket never runs dry for the
    // server's reads.
    const auto message = quorvi_test::encode_client_data("flood.exe");
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 256; ++i) burst.insert(burst.end(), message.begin(), message.end());
    // Bounded, so that a server that never lets go shows as a slow drop
    // rather than a test that never ends.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      if (::send(hook.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  const bool flooding = eventually([&] { return identified.load() >= 1000; });
  const std::size_t frames_at = frames_.count();
  const auto flood_start = std::chrono::steady_clock::now();
  const bool frames_flow = eventually([&] { return frames_.count() >= frames_at + 10; });
  const auto ten_frames = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - flood_start);
  const auto before = std::chrono::steady_clock::now();
  stream_.reset();
  const auto drop = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before);
  const std::size_t handled = identified.load();
  stop = true;
  flooder.join();
  EXPECT_TRUE(flooding);
  EXPECT_TRUE(frames_flow) << "frames during the flood: " << frames_.count() - frames_at;
  EXPECT_LT(drop.count(), 1000.0);
  std::printf("[ measured ] under flood: 10 frames in %.0f ms at 60 fps, drop %.2f ms; %zu flood messages handled\n",
              ten_frames.count(), drop.count(), handled);
  ASSERT_FALSE(events_.events().empty());
  EXPECT_EQ(events_.events().back(), (Event{"closed", ""}));
}

// A hook of another user in the same network namespace: a child process
// that becomes `nobody`. Only system calls after the fork (the parent has
// threads). Its report: 's' it could not change user, 'c' it could not
// connect, 'e' the server closed the connection before sending a byte, 'b'
// bytes came first, 't' the connection stayed open.
TEST_F(ServerTest, AHookOfAnotherUserIsRefusedAtAccept) {
  constexpr std::uint32_t NOBODY = 65534;
  if (::geteuid() == NOBODY) GTEST_SKIP() << "runs as user " << NOBODY << " already: there is no other user to be";
  open();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    char result = 's';
    if (::syscall(SYS_setgid, NOBODY) == 0 && ::syscall(SYS_setuid, NOBODY) == 0) {
      result = 'c';
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path + 1, gc::VKCAPTURE_SOCKET_NAME.data(), gc::VKCAPTURE_SOCKET_NAME.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + gc::VKCAPTURE_SOCKET_NAME.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        const auto name = quorvi_test::encode_client_data("other-user.exe");
        [[maybe_unused]] auto sent = ::send(fd, name.data(), name.size(), MSG_NOSIGNAL);
        const auto texture = quorvi_test::encode_texture_data(quorvi_test::texture_spec(AR24, 64, 64, 256));
        const int memfd = ::memfd_create("quorvi-test-dmabuf", MFD_CLOEXEC);
        [[maybe_unused]] auto sized = ::ftruncate(memfd, 16384);
        [[maybe_unused]] auto texture_sent = quorvi_test::send_with_fds(fd, texture, {&memfd, 1});
        result = 't';
        std::size_t received = 0;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 3000) > 0) {
          char buffer[64];
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            result = received == 0 ? 'e' : 'b';
            break;
          }
          received += static_cast<std::size_t>(n);
        }
      }
    }
    [[maybe_unused]] auto w = ::write(report[1], &result, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char result = 0;
  const ssize_t got = ::read(report[0], &result, 1);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 1);
  if (result == 's') {
    GTEST_SKIP() << "needs root, or a user namespace with a second mapped user id: setuid(" << NOBODY << ") failed";
  }
  EXPECT_EQ(result, 'e');
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client refused: pid " + std::to_string(child) + " runs as user " +
                               std::to_string(NOBODY) + ", not " + std::to_string(::geteuid())));
  for (const auto& e : events_.events()) {
    EXPECT_FALSE(e.detail.starts_with("obs-vkcapture client connected")) << e.detail;
    EXPECT_FALSE(e.detail.starts_with("obs-vkcapture client identified")) << e.detail;
    EXPECT_FALSE(e.detail.starts_with("obs-vkcapture texture")) << e.detail;
  }
  const auto d = diag();
  EXPECT_FALSE(d.clientConnected);
  EXPECT_FALSE(d.connectedPid);
  EXPECT_EQ(d.unsupportedFrameCounter, 0u);
  EXPECT_EQ(frames_.count(), 0u);

  // The next hook, of our own user, is served.
  auto own = connect();
  EXPECT_EQ(head(own.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  ASSERT_TRUE(events_.wait_for("obs-vkcapture client connected: " + pid_name()));
  send_texture(own, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
  EXPECT_TRUE(eventually([&] { return frames_.count() >= 3; }));
}

TEST_F(ServerTest, AnAllocationFailureAtImportRefusesTheTextureAndServingGoesOn) {
  ::setenv(gc::GAME_CAPTURE_IMPORT_MODE_ENV, "cpu", 1);
  open(120);
  auto hook = connect();
  EXPECT_EQ(head(hook.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  // A 1024 x 512 AB30 texture needs a staging picture of 2 MiB (its NV12
  // buffers are 768 KiB each).
  failing_allocations::from_bytes = 1 << 20;
  send_texture(hook, quorvi_test::texture_spec(AB30, 1024, 512, 4096), 1, 4096 * 512);
  const bool refused = events_.wait_for("obs-vkcapture texture buffers could not be allocated");
  failing_allocations::from_bytes = 0;
  ASSERT_TRUE(refused);
  EXPECT_EQ(head(hook.read_control(2000ms)), (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  EXPECT_EQ(game_capture_test::count_test_mappings(), 0u);
  const auto d = diag();
  EXPECT_TRUE(d.clientConnected);
  EXPECT_EQ(d.unsupportedFrameCounter, 1u);
  EXPECT_FALSE(d.width);

  send_texture(hook, quorvi_test::texture_spec(AB30, 1024, 512, 4096), 1, 4096 * 512);
  ASSERT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 1024x512 fourcc=AB30 modifier=0"));
  EXPECT_TRUE(eventually([&] { return frames_.count() >= 3; }));
  EXPECT_EQ(frames_.frames().back().bytes, 1024u * 512 * 3 / 2);
}

// Whatever still escapes the loop (here a sink that throws) ends the server
// the normal way: an error, then ("closed", ""), by which time the socket
// name is free for a new capture.
TEST_F(ServerTest, AnythingThatEscapesTheLoopEndsItWithClosed) {
  std::optional<bool> name_free_at_close;
  auto recorder = events_.callback();
  auto lifecycle = linux_screen_capture::make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
    if (kind == "closed") name_free_at_close = gc::open_server_socket().has_value();
    (*recorder)(kind, detail);
  });
  auto opened = gc::GameCaptureVideoStream::open(60, frames_.callback(), lifecycle);
  ASSERT_TRUE(opened);
  stream_ = std::move(*opened);
  frames_.on_frame(3, [] { throw std::runtime_error("sink failed"); });
  auto hook = connect();
  head(hook.read_control(2000ms));
  send_texture(hook, quorvi_test::texture_spec(AR24, 64, 64, 256), 1, 16384);
  ASSERT_TRUE(events_.wait_for("", 3000ms, "closed"));
  auto events = events_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (Event{"error", "obs-vkcapture server failed: sink failed"}));
  EXPECT_EQ(events.back(), (Event{"closed", ""}));
  EXPECT_EQ(diag().lastAddonError, "obs-vkcapture server failed: sink failed");
  EXPECT_TRUE(hook.wait_closed(2000ms));
  EXPECT_EQ(name_free_at_close, true);
  EXPECT_FALSE(quorvi_test::HookClient::connect(quorvi_test::DEFAULT_HOOK_SOCKET_NAME, 100ms));
  stream_.reset();
  events = events_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{"closed", ""}), 1);
}

// Runs the test client program to its end; its standard output.
std::string run_test_client(std::vector<std::string> args, int* exit_status) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  args.insert(args.begin(), QUORVI_VKCAPTURE_TEST_CLIENT);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// The program end-to-end tests drive: it connects, identifies itself, sends
// a texture backed by memfds, reports the control messages and stays until
// its hold time ends.
TEST_F(ServerTest, TestClientProgramDrivesTheServer) {
  open(60);
  int status = -1;
  const std::string output = run_test_client(
      {"--name", "cli-game", "--fourcc", "AB24", "--width", "32", "--height", "16", "--hold", "0.5"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "connected\ncontrol 1 0 0 0\ncontrol 1 0 0 0\nsent texture\ndone\n");
  EXPECT_TRUE(events_.wait_for("obs-vkcapture client identified: cli-game"));
  EXPECT_TRUE(events_.wait_for("obs-vkcapture texture mapped: 32x16 fourcc=AB24 modifier=0"));
  EXPECT_TRUE(events_.wait_for("obs-vkcapture client disconnected"));
  EXPECT_GT(diag().frameCounter, 0u);
}

TEST_F(ServerTest, TestClientProgramMisbehavesOnRequest) {
  open(60);
  const std::pair<const char*, const char*> cases[] = {
      {"short-client-data", "invalid obs-vkcapture client data size: 127"},
      {"short-texture", "invalid obs-vkcapture texture data size: 127"},
      {"wrong-type", "unknown obs-vkcapture message type: 12"},
      {"invalid-texture", "invalid obs-vkcapture texture data"},
      {"fd-mismatch", "obs-vkcapture sent 2 fds but metadata expected 1"},
      {"extra-fds", "obs-vkcapture sent 4 fds but metadata expected 1"},
      {"fds-on-client-data", "obs-vkcapture texture mapped: 64x64 fourcc=AR24 modifier=0"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    events_.clear();
    int status = -1;
    run_test_client({"--misbehave", kind, "--hold", "0.2"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(events_.wait_for(text));
    EXPECT_TRUE(events_.wait_for_any({"obs-vkcapture client disconnected", "obs-vkcapture client closed"}));
  }
}

}  // namespace
