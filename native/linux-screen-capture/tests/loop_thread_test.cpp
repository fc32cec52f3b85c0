// The loop thread's teardown step that takes the stream listener out of the
// data thread's reach, against a real PipeWire data loop; and the staging
// set following the negotiated road, on a real main loop.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pipewire_stream/loop_thread.h"
#include "nv12_packing.h"
#include "pipewire_stream/buffer_processing.h"
#include "pipewire_stream/convert_worker.h"
#include "pipewire_stream/pipewire_handles.h"
#include "quorvi/task_count.h"
#include "staging_residency.h"

using namespace linux_screen_capture;

namespace {

struct Removal {
  pw_data_loop* loop = nullptr;
  const std::atomic<bool>* data_thread_ended = nullptr;
  int count = 0;
  bool on_data_thread = false;
  bool after_data_thread_ended = false;
};

int forward_to_loop(pw_loop* loop, spa_invoke_func_t func, void* user_data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, true, user_data);
}

// What a loop whose queue is full answers; nothing is run.
int refuse(pw_loop*, spa_invoke_func_t, void*) { return -EPIPE; }

// A loop whose thread has not entered it yet runs an invoked function on
// the caller's thread: waits until the thread is in.
bool wait_until_running(pw_data_loop* data_loop) {
  for (int i = 0; i < 200; ++i) {
    const int in_thread = pw_loop_invoke(
        pw_data_loop_get_loop(data_loop),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* loop) {
          return pw_data_loop_in_thread(static_cast<pw_data_loop*>(loop)) ? 1 : 0;
        },
        0, nullptr, 0, true, data_loop);
    if (in_thread == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A thread runs its thread-local destructors on its way out, before a join
// of it returns: one placed on the data thread marks its end, whichever way
// the loop brings that about.
struct ThreadEnd {
  std::atomic<bool>* ended = nullptr;
  ~ThreadEnd() {
    if (ended != nullptr) ended->store(true);
  }
};

// Sets `ended` once the running data loop's thread has ended; false if the
// mark could not be placed on that thread.
bool mark_data_thread_end(pw_data_loop* data_loop, std::atomic<bool>& ended) {
  struct Mark {
    pw_data_loop* loop;
    std::atomic<bool>* ended;
  };
  Mark mark{data_loop, &ended};
  return pw_loop_invoke(
             pw_data_loop_get_loop(data_loop),
             [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
               const auto* m = static_cast<const Mark*>(data);
               if (!pw_data_loop_in_thread(m->loop)) return 0;
               static thread_local ThreadEnd end;
               end.ended = m->ended;
               return 1;
             },
             0, nullptr, 0, true, &mark) == 1;
}

TEST(ListenerRemoval, NeverLeavesTheHookWhereTheDataThreadCanReachIt) {
  ensure_pipewire_initialised();
  struct Case {
    const char* name;
    BlockingInvoke invoke;
    bool on_data_thread;  // else here, with the data thread joined
  };
  const Case cases[] = {{"invoke runs", forward_to_loop, true}, {"invoke refused", refuse, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t threads_before = quorvi::count_threads();
    std::atomic<bool> data_thread_ended{false};
    pw_data_loop* data_loop = pw_data_loop_new(nullptr);
    ASSERT_NE(data_loop, nullptr);
    ASSERT_EQ(pw_data_loop_start(data_loop), 0);
    ASSERT_TRUE(wait_until_running(data_loop));
    ASSERT_TRUE(mark_data_thread_end(data_loop, data_thread_ended));
    ASSERT_EQ(quorvi::count_threads(), threads_before + 1);

    spa_hook_list listeners{};
    spa_hook_list_init(&listeners);
    Removal removal{data_loop, &data_thread_ended};
    spa_hook hook{};
    static const int events = 0;
    spa_hook_list_append(&listeners, &hook, &events, nullptr);
    hook.priv = &removal;
    hook.removed = [](spa_hook* h) {
      auto* r = static_cast<Removal*>(h->priv);
      ++r->count;
      r->on_data_thread = pw_data_loop_in_thread(r->loop);
      // Taken at the removal itself: a thread stopped only afterwards could
      // still have entered a callback through the hook.
      r->after_data_thread_ended = r->data_thread_ended->load();
    };

    EXPECT_EQ(remove_hook_beyond_data_thread(hook, data_loop, c.invoke), c.on_data_thread);
    EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
    EXPECT_EQ(removal.count, 1);
    EXPECT_EQ(removal.on_data_thread, c.on_data_thread);
    EXPECT_EQ(removal.after_data_thread_ended, !c.on_data_thread)
        << "the data thread " << (c.on_data_thread ? "had ended" : "was still running") << " at the removal";
    // The fallback returns once the thread is joined; the kernel may still
    // list a joined thread for a moment, so the count is waited for.
    const std::size_t running = c.on_data_thread ? threads_before + 1 : threads_before;
    EXPECT_EQ(quorvi::settled_count(running, quorvi::count_threads), running);
    pw_data_loop_destroy(data_loop);
    EXPECT_TRUE(data_thread_ended.load()) << "the mark missed the data thread's end";
    EXPECT_EQ(quorvi::settled_count(threads_before, quorvi::count_threads), threads_before);
  }
}

TEST(ListenerRemoval, WithoutADataLoopTheHookIsRemovedHere) {
  spa_hook_list listeners{};
  spa_hook_list_init(&listeners);
  spa_hook hook{};
  static const int events = 0;
  spa_hook_list_append(&listeners, &hook, &events, nullptr);
  EXPECT_FALSE(remove_hook_beyond_data_thread(hook, nullptr, refuse));
  EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
}

// ---------------------------------------------------------------------------
// Staging set and negotiated road

using quorvi_test::page_size;
using quorvi_test::pages_of;
using quorvi_test::resident_pages;

// The road of a Format as PipeWire reports it, through the format
// listener's own decision: memory without a modifier, DMA-BUF with one.
BufferRoad road_of(bool with_modifier) {
  std::uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof(storage));
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_BGRx;
  info.size = SPA_RECTANGLE(3840, 2160);
  if (with_modifier) info.flags = SPA_VIDEO_FLAG_MODIFIER;  // LINEAR
  const spa_pod* pod = spa_format_video_raw_build(&b, SPA_PARAM_Format, &info);
  EXPECT_NE(pod, nullptr);
  const auto decision = decide_format(SPA_PARAM_Format, pod);
  EXPECT_TRUE(decision.road.has_value());
  return decision.road.value_or(BufferRoad::Memory);
}

// Runs `loop` on this thread until `done()`, asked before every iteration;
// false if that has not come within `limit`.
template <class Done>
bool iterate_until(pw_loop* loop, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pw_loop_enter(loop);
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    pw_loop_iterate(loop, 10);
    reached = done();
  }
  pw_loop_leave(loop);
  return reached;
}

// Runs what `loop` has ready, as the loop thread would.
void iterate_ready(pw_loop* loop) {
  pw_loop_enter(loop);
  for (int i = 0; i < 3; ++i) pw_loop_iterate(loop, 0);
  pw_loop_leave(loop);
}

using LifecycleEvents = std::vector<std::pair<std::string, std::string>>;

// Records lifecycle events; for the thread that runs the loop.
LifecycleCallback record_into(LifecycleEvents& events) {
  return make_lifecycle_callback(
      [&events](std::string_view kind, std::string_view detail) { events.emplace_back(kind, detail); });
}

const LifecycleEvents STAGING_FAULT_REPORT = {{std::string(LIFECYCLE_KIND_ERROR), std::string(STAGING_FAULT_DETAIL)}};

class StagingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_pipewire_initialised();
    main_loop_.reset(pw_main_loop_new(nullptr));
    ASSERT_NE(main_loop_, nullptr);
  }
  void make(std::size_t staging_size, TimerUpdate update_timer = update_timer_on_loop) {
    keeper_.reset();
    events_.clear();
    StagingSet set = make_staging_set(staging_size);
    rt_ = std::move(set.rt);
    worker_ = std::move(set.worker);
    keeper_.emplace(loop(), rt_, request_, record_into(events_), update_timer);
    ASSERT_TRUE(keeper_->valid());
  }
  void TearDown() override { keeper_.reset(); }
  pw_loop* loop() { return pw_main_loop_get_loop(main_loop_.get()); }

  // Runs the loop until the keeper has every buffer back, within `limit`.
  bool reclaim_within(std::chrono::milliseconds limit) {
    return iterate_until(loop(), limit, [this] { return !keeper_->reclaiming(); });
  }
  std::vector<StagingFramePtr> take_free() {
    std::vector<StagingFramePtr> frames;
    while (auto f = rt_.free_queue->take()) frames.push_back(std::move(f));
    return frames;
  }

  void iterate() { iterate_ready(loop()); }

  PwMainLoopPtr main_loop_;
  StagingRtEndpoints rt_;
  StagingRequest request_;
  StagingWorkerEndpoints worker_;
  LifecycleEvents events_;
  std::optional<StagingKeeper> keeper_;
};

// The memory road's staging pages are all resident when the format
// listener returns, before PipeWire adds any buffer of that format; the
// DMA-BUF road's are not, neither before nor after a memory format.
TEST_F(StagingRoad, MemoryFormatCommitsTheSetBeforeItsBuffers) {
  make(staging_size_for(tight_nv12_bytes(3840, 2160)));
  for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  keeper_->follow(road_of(false));
  auto frames = take_free();
  ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
  for (auto& f : frames) {
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    ASSERT_TRUE(rt_.free_queue->put(f));
  }
  keeper_->follow(road_of(true));
  EXPECT_FALSE(keeper_->reclaiming());
  EXPECT_TRUE(take_free().empty());
  ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
}

// A buffer out with the buffer callback or the conversion thread when the
// road turns to DMA-BUF keeps its pages until it comes back, then gives them
// back too; turning to memory before it comes back loses nothing.
TEST_F(StagingRoad, BuffersOutAtTheTurnAreTakenBackLater) {
  make(16 * page_size());
  for (bool back_to_memory_first : {false, true}) {
    SCOPED_TRACE(back_to_memory_first ? "memory again while out" : "back while DMA-BUF");
    keeper_->follow(BufferRoad::Memory);
    StagingFramePtr out = rt_.free_queue->take();  // held elsewhere, being written
    ASSERT_NE(out, nullptr);
    keeper_->follow(BufferRoad::DmaBuf);
    EXPECT_TRUE(keeper_->reclaiming());
    ASSERT_EQ(rt_.reserve.size(), 1u);
    EXPECT_EQ(resident_pages(*rt_.reserve.front()), 0u);
    EXPECT_EQ(resident_pages(*out), pages_of(*out));  // left alone
    if (back_to_memory_first) {
      keeper_->follow(BufferRoad::Memory);
      EXPECT_FALSE(keeper_->reclaiming());
    }
    ASSERT_TRUE(worker_.free_queue->put(out));
    if (back_to_memory_first) {
      auto frames = take_free();
      ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
      for (auto& f : frames) {
        EXPECT_EQ(resident_pages(*f), pages_of(*f));
        ASSERT_TRUE(rt_.free_queue->put(f));
      }
      keeper_->follow(BufferRoad::DmaBuf);
      EXPECT_FALSE(keeper_->reclaiming());
    } else {
      ASSERT_TRUE(reclaim_within(std::chrono::seconds(2)));
    }
    ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
    for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  }
}

// A buffer that needs a copy on the DMA-BUF road asks (as the buffer
// callback does on a miss): the loop thread puts the set back, committed,
// and keeps it circulating until the next DMA-BUF format takes it out
// again. A request that crosses a turn to the memory road changes nothing.
TEST_F(StagingRoad, ARequestOnTheDmabufRoadPutsTheSetBackUntilTheNextDmabufFormat) {
  make(16 * page_size());
  EXPECT_EQ(request_.loop, loop());
  keeper_->follow(BufferRoad::DmaBuf);
  ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
  request_.ask();
  EXPECT_FALSE(request_.open.load());
  iterate();
  EXPECT_TRUE(rt_.reserve.empty());
  EXPECT_FALSE(keeper_->reclaiming());
  auto frames = take_free();
  ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
  for (auto& f : frames) {
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    ASSERT_TRUE(rt_.free_queue->put(f));
  }

  keeper_->follow(BufferRoad::DmaBuf);  // the next DMA-BUF format
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
  request_.ask();
  keeper_->follow(BufferRoad::Memory);
  EXPECT_FALSE(request_.open.load());
  iterate();
  frames = take_free();
  EXPECT_EQ(frames.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(rt_.reserve.empty());
  for (auto& f : frames) ASSERT_TRUE(rt_.free_queue->put(f));

  // Asked under one DMA-BUF format, heard only after the next one: that
  // format's buffers have not asked, so the set stays out.
  keeper_->follow(BufferRoad::DmaBuf);
  request_.ask();
  keeper_->follow(BufferRoad::DmaBuf);
  iterate();
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
}

// The buffer callback and the conversion thread pass the set around as a
// stream does while the loop thread turns the road back and forth: every
// buffer the real-time side takes is committed and keeps what was written
// into it until it is given back, no give-back is refused, and none is ever
// lost. A refused give-back is taken as production takes it: the fault is
// raised and the buffer set aside (real-time side) or freed (conversion).
TEST_F(StagingRoad, TurningWhileFramesAreInFlightKeepsTheSetCommittedWhereItCirculates) {
  make(4 * page_size());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> uncommitted{0};
  std::atomic<std::uint64_t> overwritten{0};
  std::thread converter([w = std::move(worker_), &overwritten]() mutable {
    while (auto frame = w.convert_rx.recv_blocking()) {
      if (!quorvi_test::holds_stamp(*frame)) overwritten.fetch_add(1, std::memory_order_relaxed);
      frame->copied_len = 0;
      if (!w.free_queue->put(frame)) (void)w.fault->raise();
    }
  });
  std::thread realtime([&] {
    StagingFramePtr set_aside;
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      StagingFramePtr frame = rt_.free_queue->take();
      if (!frame) {
        request_.ask();  // as a miss does, on either road
        continue;
      }
      taken.fetch_add(1, std::memory_order_relaxed);
      if (!frame->committed() || resident_pages(*frame) != pages_of(*frame)) {
        uncommitted.fetch_add(1, std::memory_order_relaxed);
      }
      quorvi_test::stamp(*frame, i);
      // Given straight back now and then, as after a failed copy.
      if (i % 5 != 0 && rt_.convert_tx.try_send(frame) == quorvi::SendStatus::Sent) continue;
      if (!quorvi_test::holds_stamp(*frame)) overwritten.fetch_add(1, std::memory_order_relaxed);
      if (!rt_.free_queue->put(frame)) {
        if (!set_aside) set_aside = std::move(frame);
        if (rt_.fault->raise()) request_.signal();
      }
    }
  });
  pw_loop_enter(loop());
  for (int turn = 0; turn < 400; ++turn) {
    keeper_->follow(turn % 2 == 0 ? BufferRoad::Memory : BufferRoad::DmaBuf);
    for (int i = 0; i < 3; ++i) pw_loop_iterate(loop(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pw_loop_leave(loop());
  stop = true;
  realtime.join();
  // Once nothing moves them any more, the DMA-BUF road takes the whole set
  // back: both buffers still exist and were never duplicated.
  keeper_->follow(BufferRoad::DmaBuf);
  ASSERT_TRUE(reclaim_within(std::chrono::seconds(5)));
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_NE(rt_.reserve[0].get(), rt_.reserve[1].get());
  rt_.convert_tx.close();
  converter.join();
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(uncommitted.load(), 0u);
  EXPECT_EQ(overwritten.load(), 0u);
  EXPECT_FALSE(rt_.fault->raised());
  EXPECT_TRUE(events_.empty());
}

// More buffers than the set was made with, a broken invariant no input
// reaches: commit_staging then finds the free queue full, release_staging a
// buffer beyond the set. The loop thread frees the extra one, reports the
// fault once, and the road goes on with the set.
TEST_F(StagingRoad, ABufferBeyondTheSetIsFreedAndReportedOnce) {
  struct Case {
    const char* name;
    BufferRoad road;
  };
  const Case cases[] = {{"commit finds the free queue full", BufferRoad::Memory},
                        {"release finds a buffer beyond the set", BufferRoad::DmaBuf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(page_size());
    auto extra = std::make_unique<StagingFrame>(page_size());
    ASSERT_TRUE(rt_.free_queue->put(extra));
    EXPECT_NO_THROW(keeper_->follow(c.road));
    EXPECT_EQ(events_, STAGING_FAULT_REPORT);
    EXPECT_NO_THROW(keeper_->follow(c.road));
    EXPECT_EQ(events_, STAGING_FAULT_REPORT);  // once
    EXPECT_FALSE(keeper_->reclaiming());
    auto frames = take_free();
    if (c.road == BufferRoad::Memory) {
      EXPECT_EQ(frames.size(), STAGING_FRAME_COUNT);
      EXPECT_TRUE(rt_.reserve.empty());
    } else {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
    }
  }
}

// The one memory buffer a raw pw_buffer would carry into the buffer callback.
struct MemoryBuffer {
  explicit MemoryBuffer(std::size_t size) : bytes(size, 0x3c) {
    chunk = spa_chunk{0, static_cast<std::uint32_t>(size), 0, 0};
    block.type = SPA_DATA_MemPtr;
    block.maxsize = static_cast<std::uint32_t>(size);
    block.data = bytes.data();
    block.chunk = &chunk;
    spa.n_datas = 1;
    spa.datas = &block;
    pw.buffer = &spa;
  }
  std::vector<std::uint8_t> bytes;
  spa_chunk chunk{};
  spa_data block{};
  spa_buffer spa{};
  pw_buffer pw{};
};

PwMainLoopPtr new_main_loop() {
  ensure_pipewire_initialised();
  return PwMainLoopPtr(pw_main_loop_new(nullptr));
}

// A stream's staging side as its loop thread keeps it, without a daemon:
// a main loop that the test runs itself, the pool, the set in UserData with
// its keeper on the memory road, and the conversion thread's endpoints.
struct StagingRig {
  StagingRig(std::uint32_t width, std::uint32_t height, LifecycleCallback lifecycle)
      : main_loop(new_main_loop()),
        pool(*LinuxFrameBufferPool::create(tight_nv12_bytes(width, height))) {
    StagingSet set = make_staging_set(staging_size_for(pool->bytes_per_buffer()));
    worker = std::move(set.worker);
    user = std::make_unique<UserData>(std::move(set.rt), make_frame_callback([](VideoFrame) {}), pool, dropped);
    if (!main_loop) return;
    keeper.emplace(loop(), user->staging, user->staging_request, std::move(lifecycle));
    if (!keeper->valid()) return;
    keeper->follow(BufferRoad::Memory);
    user->negotiated.store({0, width, height, SPA_VIDEO_FORMAT_ID_BGRX});
  }
  StagingRig(const StagingRig&) = delete;
  StagingRig& operator=(const StagingRig&) = delete;
  ~StagingRig() { end_stream(); }

  bool ready() const { return main_loop && keeper && keeper->valid(); }
  pw_loop* loop() const { return pw_main_loop_get_loop(main_loop.get()); }
  // The keeper goes before the UserData it borrows from; UserData takes the
  // conversion queue's only sender with it, as at the end of a stream.
  void end_stream() {
    keeper.reset();
    user.reset();
  }

  PwMainLoopPtr main_loop;
  std::shared_ptr<LinuxFrameBufferPool> pool;
  DropCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  StagingWorkerEndpoints worker;
  std::unique_ptr<UserData> user;
  std::optional<StagingKeeper> keeper;
};

// A give-back the free queue refuses on the data thread neither throws nor
// frees there: the buffer waits aside, the data thread signals the loop
// thread, and that reports the fault once. The set goes on circulating.
TEST(StagingFault, ARefusalOnTheDataThreadIsSetAsideAndReportedByTheLoopThread) {
  constexpr std::uint32_t WIDTH = 256;
  constexpr std::uint32_t HEIGHT = 128;
  LifecycleEvents events;
  StagingRig rig(WIDTH, HEIGHT, record_into(events));
  ASSERT_TRUE(rig.ready());
  pw_loop* loop = rig.loop();
  UserData& user = *rig.user;
  rig.worker.convert_rx.close();  // every copy comes back to be given back
  MemoryBuffer buffer(std::size_t{4} * WIDTH * HEIGHT);

  // A buffer beyond the set can only go into the slot that the data
  // thread's take empties, while the data thread holds the buffer it took;
  // that buffer's give-back is then refused.
  auto extra = std::make_unique<StagingFrame>(staging_size_for(rig.pool->bytes_per_buffer()));
  std::atomic<bool> intruded{false};
  std::thread intruder([&] {
    while (!user.staging.free_queue->put(extra)) std::this_thread::yield();
    intruded = true;
  });
  while (!intruded) EXPECT_NO_THROW(process_pipewire_buffer(buffer.pw, user));
  intruder.join();
  EXPECT_NE(user.refused_staging, nullptr);
  EXPECT_TRUE(user.staging.fault->raised());
  EXPECT_TRUE(events.empty()) << "reported on the data thread";

  // The data thread's signal.
  ASSERT_TRUE(iterate_until(loop, std::chrono::seconds(10), [&] { return !events.empty(); }));
  EXPECT_EQ(events, STAGING_FAULT_REPORT);

  const StagingFrame* aside = user.refused_staging.get();
  for (int i = 0; i < 4; ++i) process_pipewire_buffer(buffer.pw, user);
  EXPECT_EQ(user.refused_staging.get(), aside);
  iterate_ready(loop);
  EXPECT_EQ(events, STAGING_FAULT_REPORT);  // once
  std::vector<StagingFramePtr> free;
  while (auto f = user.staging.free_queue->take()) free.push_back(std::move(f));
  EXPECT_EQ(free.size(), STAGING_FRAME_COUNT);
  for (auto& f : free) ASSERT_TRUE(user.staging.free_queue->put(f));
}

// Whatever makes the buffer callback let go of a staging buffer, an
// exception included, the buffer goes back to the free queue, or aside with
// the fault raised and the loop thread signalled when the queue refuses it;
// it is never freed on the data thread.
TEST(HeldStaging, AnExceptionGivesTheBufferBackOrSetsItAside) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the free queue refuses it" : "given back");
    LifecycleEvents events;
    StagingRig rig(64, 32, record_into(events));
    ASSERT_TRUE(rig.ready());
    UserData& user = *rig.user;
    auto extra = std::make_unique<StagingFrame>(page_size());
    const StagingFrame* held_frame = nullptr;
    bool extra_in = false;
    try {
      HeldStaging held(user, user.staging.free_queue->take());
      held_frame = held ? &*held : nullptr;
      if (refused) extra_in = user.staging.free_queue->put(extra);  // into the slot the take emptied
      throw std::logic_error("a broken invariant");
    } catch (const std::logic_error&) {
    }
    ASSERT_NE(held_frame, nullptr);
    ASSERT_EQ(extra_in, refused);
    std::vector<StagingFramePtr> free;
    while (auto f = user.staging.free_queue->take()) free.push_back(std::move(f));
    ASSERT_EQ(free.size(), STAGING_FRAME_COUNT);
    if (refused) {
      EXPECT_EQ(user.refused_staging.get(), held_frame);
      EXPECT_TRUE(user.staging.fault->raised());
      ASSERT_TRUE(iterate_until(rig.loop(), std::chrono::seconds(10), [&] { return !events.empty(); }));
      EXPECT_EQ(events, STAGING_FAULT_REPORT);
    } else {
      EXPECT_TRUE(free[0].get() == held_frame || free[1].get() == held_frame);
      EXPECT_EQ(user.refused_staging, nullptr);
      EXPECT_FALSE(user.staging.fault->raised());
    }
    for (auto& f : free) ASSERT_TRUE(user.staging.free_queue->put(f));
  }
}

// The real buffer callback, conversion thread and keeper, with a sink whose
// first delivery throws (as a full event queue does when the first CPU
// frame's event is queued) while the next frame waits in the conversion
// queue. That frame alone is lost, counted and reported once; the frames
// after it, the waiting one first, are delivered; and when the road turns
// to DMA-BUF the keeper takes the whole set back and its timer stops.
TEST(ConversionFailure, AThrowingDeliveryCostsOneFrameAndTheCaptureGoesOn) {
  constexpr std::uint32_t WIDTH = 256;
  constexpr std::uint32_t HEIGHT = 128;
  std::mutex mutex;
  LifecycleEvents events;  // from both the loop's thread and the conversion thread
  std::atomic<int> calls{0};
  std::atomic<int> delivered{0};
  auto lifecycle = make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
    std::lock_guard lock(mutex);
    events.emplace_back(kind, detail);
  });
  std::atomic<bool> second_queued{false};
  auto sink = make_frame_callback([&](VideoFrame frame) {
    if (calls.fetch_add(1) == 0) {
      while (!second_queued.load()) std::this_thread::yield();
      throw std::bad_alloc();
    }
    EXPECT_EQ(frame.data.len(), tight_nv12_bytes(WIDTH, HEIGHT));
    delivered.fetch_add(1);
  });
  StagingRig rig(WIDTH, HEIGHT, lifecycle);
  ASSERT_TRUE(rig.ready());
  UserData& user = *rig.user;
  std::thread worker(run_convert_worker, rig.pool, sink, lifecycle, nullptr, rig.dropped, std::move(rig.worker));
  MemoryBuffer buffer(std::size_t{4} * WIDTH * HEIGHT);
  const auto eventually = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };

  // The second frame waits in the conversion queue while the first one's
  // delivery throws; after it, one frame at a time, each once the one before
  // has been handed over, so that a staging buffer is always free and none
  // is dropped for want of one.
  constexpr int FRAMES = 4;
  process_pipewire_buffer(buffer.pw, user);
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  process_pipewire_buffer(buffer.pw, user);
  second_queued = true;
  for (int i = 1; i < FRAMES; ++i) {
    if (i > 1) process_pipewire_buffer(buffer.pw, user);
    const bool converted = eventually([&] { return calls.load() > i; });
    EXPECT_TRUE(converted) << "frame " << i;
    if (!converted) break;
  }
  EXPECT_TRUE(eventually([&] { return delivered.load() == FRAMES - 1; }));
  EXPECT_EQ(rig.dropped->load(), 1u);

  rig.keeper->follow(BufferRoad::DmaBuf);
  EXPECT_TRUE(iterate_until(rig.loop(), std::chrono::seconds(10), [&] { return !rig.keeper->reclaiming(); }));
  EXPECT_EQ(user.staging.reserve.size(), STAGING_FRAME_COUNT);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (LifecycleEvents{{std::string(LIFECYCLE_KIND_ERROR), std::string(CONVERT_FAILED_DETAIL)}}));
  }
  rig.end_stream();  // the conversion queue's sender goes: the worker ends
  worker.join();
}

// What the keeper's timer updates answer, set by each test; the loop runs
// on the test's thread.
struct TimerSeam {
  static inline bool refuse_arming = false;
  static inline int disarms_to_refuse = 0;
  static inline int disarmed = 0;  // disarms that went through

  static int update(pw_loop* loop, spa_source* timer, timespec* value, timespec* interval, bool absolute) {
    const bool arming = interval->tv_sec != 0 || interval->tv_nsec != 0;
    if (arming && refuse_arming) return -EINVAL;
    if (!arming && disarms_to_refuse > 0) {
      --disarms_to_refuse;
      return -EINVAL;
    }
    const int result = update_timer_on_loop(loop, timer, value, interval, absolute);
    if (!arming && result >= 0) ++disarmed;
    return result;
  }
  static void reset() {
    refuse_arming = false;
    disarms_to_refuse = 0;
    disarmed = 0;
  }
};

// Without a timer nothing would take back a buffer that is out when the
// road turns to DMA-BUF: the set circulates instead, committed, as after a
// request, until a DMA-BUF format whose timer can be armed.
TEST_F(StagingRoad, ATimerThatCannotBeArmedKeepsTheSetCirculating) {
  TimerSeam::reset();
  make(16 * page_size(), TimerSeam::update);
  keeper_->follow(BufferRoad::Memory);
  StagingFramePtr out = rt_.free_queue->take();
  ASSERT_NE(out, nullptr);
  TimerSeam::refuse_arming = true;
  keeper_->follow(BufferRoad::DmaBuf);
  EXPECT_FALSE(keeper_->reclaiming());
  EXPECT_FALSE(request_.open.load()) << "the set circulates: nothing to ask for";
  EXPECT_TRUE(rt_.reserve.empty());
  ASSERT_TRUE(worker_.free_queue->put(out));
  auto frames = take_free();
  ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
  for (auto& f : frames) {
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    ASSERT_TRUE(rt_.free_queue->put(f));
  }

  TimerSeam::refuse_arming = false;
  out = rt_.free_queue->take();
  keeper_->follow(BufferRoad::DmaBuf);
  EXPECT_TRUE(keeper_->reclaiming());
  EXPECT_TRUE(request_.open.load());
  ASSERT_TRUE(worker_.free_queue->put(out));
  ASSERT_TRUE(reclaim_within(std::chrono::seconds(5)));
  ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  EXPECT_TRUE(events_.empty());
}

// A timer that could not be disarmed once the set was back keeps expiring:
// its next expiry disarms it.
TEST_F(StagingRoad, ATimerThatCannotBeDisarmedIsDisarmedAtItsNextExpiry) {
  TimerSeam::reset();
  make(16 * page_size(), TimerSeam::update);
  keeper_->follow(BufferRoad::Memory);
  StagingFramePtr out = rt_.free_queue->take();
  keeper_->follow(BufferRoad::DmaBuf);
  ASSERT_TRUE(keeper_->reclaiming());
  TimerSeam::disarms_to_refuse = 1;
  TimerSeam::disarmed = 0;
  ASSERT_TRUE(worker_.free_queue->put(out));
  ASSERT_TRUE(reclaim_within(std::chrono::seconds(5)));
  EXPECT_EQ(TimerSeam::disarms_to_refuse, 0) << "the reclaim did not disarm";
  ASSERT_TRUE(iterate_until(loop(), std::chrono::seconds(10), [] { return TimerSeam::disarmed > 0; }));
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  TimerSeam::reset();
}

}  // namespace
