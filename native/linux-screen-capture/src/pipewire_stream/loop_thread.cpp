#include "pipewire_stream/loop_thread.h"

#include <pipewire/pipewire.h>
#include <spa/param/param.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "capture_state.h"
#include "pipewire_stream/buffer_processing.h"
#include "pipewire_stream/pipewire_handles.h"
#include "pipewire_stream/video_formats.h"
#include "quorvi/assertion.h"
#include "quorvi/clock.h"
#include "quorvi/poison_mutex.h"
#include "quorvi/thread_name.h"

namespace linux_screen_capture {

void ensure_pipewire_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

namespace {

// What the stream listener owns from registration until it is removed.
struct StreamListener {
  StreamListener(StagingRtEndpoints staging, FrameCallback frame_callback, std::shared_ptr<LinuxFrameBufferPool> pool,
                 DropCounter dropped, LifecycleCallback lifecycle_callback)
      : user(std::move(staging), std::move(frame_callback), std::move(pool), std::move(dropped)),
        lifecycle(std::move(lifecycle_callback)) {}
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  pw_stream* stream = nullptr;  // borrowed from run_worker
  UserData user;
  // Over user.staging, on the main loop; declared after it, so it goes first.
  std::optional<StagingKeeper> staging_keeper;
  quorvi::PoisonMutex<LinuxCaptureStateMachine> machine;
  LifecycleCallback lifecycle;
  spa_hook hook{};
  bool hooked = false;
};

// Loop thread.
void on_state_changed(void* data, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
  auto* listener = static_cast<StreamListener*>(data);
  try {
    StateListenerStep step = state_listener_step(old_state, new_state, error);
    if (step.machine_event) {
      auto guard = listener->machine.lock();
      if (!guard.poisoned()) (void)guard->dispatch(*step.machine_event, quorvi::monotonic_ns());
    }  // released before the callback runs
    if (step.lifecycle_event) (*listener->lifecycle)(step.lifecycle_event->kind, step.lifecycle_event->detail);
  } catch (...) {
    // Nothing may unwind through PipeWire's C frames.
  }
}

// Loop thread.
void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* listener = static_cast<StreamListener*>(data);
  try {
    FormatDecision decision = decide_format(id, param);
    // PipeWire adds this Format's buffers only after the listener returns.
    if (decision.road) listener->staging_keeper->follow(*decision.road);
    if (decision.fixation) {
      const spa_pod* fixed = decision.fixation->pod.pod();
      if (pw_stream_update_params(listener->stream, &fixed, 1) >= 0) {
        // Size and format come with the next Format, in which the modifier
        // is no longer a choice.
        NegotiatedFormat current = listener->user.negotiated.load_on_writer();
        current.modifier = decision.fixation->modifier;
        listener->user.negotiated.store(current);
        return;
      }
    }
    if (decision.parsed) listener->user.negotiated.store(*decision.parsed);
  } catch (...) {
  }
}

// REAL-TIME (PipeWire data thread).
void on_process(void* data) {
  auto* listener = static_cast<StreamListener*>(data);
  run_buffer_callback(listener->stream, listener->user);
}

const pw_stream_events STREAM_EVENTS = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

// Runs on the data thread, so it cannot race a buffer callback in progress.
int remove_hook_on_data_loop(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user_data) {
  spa_hook_remove(static_cast<spa_hook*>(user_data));
  return 0;
}

int invoke_blocking(pw_loop* loop, spa_invoke_func_t func, void* user_data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, true, user_data);
}

// A round trip to the daemon. A descriptor whose peer is gone still
// "connects" (the connection only wraps it) and the stream's connect request
// is only queued, so without an answer from the daemon a dead remote would
// be reported ready. Runs the loop on this thread until the daemon answers,
// the connection fails or `limit` passes.
constexpr auto ROUND_TRIP_LIMIT = std::chrono::milliseconds(1500);

struct RoundTrip {
  int seq = 0;
  bool done = false;
  bool failed = false;
};

void on_core_done(void* data, std::uint32_t id, int seq) {
  auto* trip = static_cast<RoundTrip*>(data);
  if (id == PW_ID_CORE && seq == trip->seq) trip->done = true;
}

void on_core_error(void* data, std::uint32_t id, int, int, const char*) {
  auto* trip = static_cast<RoundTrip*>(data);
  if (id == PW_ID_CORE) trip->failed = true;
}

const pw_core_events CORE_EVENTS = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = on_core_done;
  events.error = on_core_error;
  return events;
}();

bool daemon_answers(pw_main_loop* main_loop, pw_core* core) {
  RoundTrip trip;
  spa_hook hook{};
  pw_core_add_listener(core, &hook, &CORE_EVENTS, &trip);
  trip.seq = pw_core_sync(core, PW_ID_CORE, 0);
  pw_loop* loop = pw_main_loop_get_loop(main_loop);
  const auto deadline = std::chrono::steady_clock::now() + ROUND_TRIP_LIMIT;
  pw_loop_enter(loop);
  while (!trip.done && !trip.failed && trip.seq >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int result = pw_loop_iterate(loop, static_cast<int>(left.count()));
    // A signal handled on this thread (a host's SIGCHLD) interrupts the
    // wait; only the deadline or a real failure ends it, as in
    // pw_main_loop_run.
    if (result == -EINTR) continue;
    if (result < 0) break;
  }
  pw_loop_leave(loop);
  spa_hook_remove(&hook);
  return trip.done && !trip.failed;
}

// Everything the loop thread made, released in the one order that keeps the
// buffer callback from running on a released UserData and keeps the stream's
// own disconnection from reaching the state listener.
struct LoopResources {
  PwMainLoopPtr loop;
  PwContextPtr context;
  PwCorePtr core;
  PwStreamPtr stream;
  std::unique_ptr<StreamListener> listener;
  std::vector<OwnedPodBytes> pods;
  CommandReceiver* commands = nullptr;

  ~LoopResources() {
    if (listener && listener->hooked) {
      // Remove the listener first, on the data loop and waiting for it: from
      // then on neither the buffer callback nor any control event can reach
      // it, so disconnecting below sends no event.
      pw_data_loop* data_loop = context ? pw_context_get_data_loop(context.get()) : nullptr;
      (void)remove_hook_beyond_data_thread(listener->hook, data_loop, invoke_blocking);
      listener->hooked = false;
    }
    if (stream) pw_stream_disconnect(stream.get());
    // Releasing UserData closes the conversion queue's only sender: the
    // conversion thread ends after the frame in hand.
    listener.reset();
    if (commands != nullptr) commands->detach();
    pods.clear();
    stream.reset();
    core.reset();  // ends the connection and closes the remote descriptor
    context.reset();
    loop.reset();
  }
};

}  // namespace

int update_timer_on_loop(pw_loop* loop, spa_source* timer, timespec* value, timespec* interval, bool absolute) {
  return pw_loop_update_timer(loop, timer, value, interval, absolute);
}

StagingKeeper::StagingKeeper(pw_loop* loop, StagingRtEndpoints& staging, StagingRequest& request,
                             LifecycleCallback lifecycle, TimerUpdate update_timer)
    : loop_(loop),
      staging_(staging),
      request_(request),
      lifecycle_(std::move(lifecycle)),
      update_timer_(update_timer),
      timer_(pw_loop_add_timer(loop, on_timer, this)),
      event_(pw_loop_add_event(loop, on_request, this)) {
  request_.loop = loop_;
  request_.event = event_;
}

StagingKeeper::~StagingKeeper() {
  request_.open.store(false, std::memory_order_release);
  request_.loop = nullptr;
  request_.event = nullptr;
  if (event_ != nullptr) pw_loop_destroy_source(loop_, event_);
  if (timer_ != nullptr) pw_loop_destroy_source(loop_, timer_);
}

void StagingKeeper::follow(BufferRoad road) {
  QUORVI_ASSERT(valid());
  road_ = road;
  if (road == BufferRoad::Memory) {
    request_.open.store(false, std::memory_order_release);
    (void)arm(false);
    commit_staging(staging_);
  } else {
    const bool whole = release_staging(staging_);
    if (arm(!whole) || whole) {
      request_.open.store(true, std::memory_order_release);
    } else {
      // Nothing would ever take back the buffers still out: the set
      // circulates, committed, as after a request.
      request_.open.store(false, std::memory_order_release);
      commit_staging(staging_);
    }
  }
  staging_.fault->report(lifecycle_);
}

void StagingKeeper::on_request(void* data, std::uint64_t /*count*/) {
  auto* keeper = static_cast<StagingKeeper*>(data);
  try {
    // A request that crossed a turn to the memory road finds the set
    // already circulating. One made under an earlier DMA-BUF format finds
    // asking open again (only a new request closes it): this format's
    // buffers have not asked. Asking stays closed until the next DMA-BUF
    // format either way. A signal of the data thread's fault finds either.
    if (keeper->road_ == BufferRoad::DmaBuf && !keeper->request_.open.load(std::memory_order_acquire)) {
      (void)keeper->arm(false);
      commit_staging(keeper->staging_);
    }
    keeper->staging_.fault->report(keeper->lifecycle_);
  } catch (...) {
    // Nothing may unwind through PipeWire's C frames.
  }
}

bool StagingKeeper::arm(bool armed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(STAGING_RECLAIM_INTERVAL).count();
  timespec interval{0, 0};
  if (armed) interval = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const bool set = update_timer_(loop_, timer_, &interval, &interval, false) >= 0;
  reclaiming_ = armed && set;
  return set;
}

void StagingKeeper::on_timer(void* data, std::uint64_t /*expirations*/) {
  auto* keeper = static_cast<StagingKeeper*>(data);
  try {
    if (keeper->reclaiming_ && keeper->road_ == BufferRoad::DmaBuf) {
      if (release_staging(keeper->staging_)) (void)keeper->arm(false);
    } else {
      // An expiry that was already due when a request or a turn disarmed
      // the timer must not take the set away; one that comes because
      // disarming failed disarms again.
      (void)keeper->arm(false);
    }
    keeper->staging_.fault->report(keeper->lifecycle_);
  } catch (...) {
    // Nothing may unwind through PipeWire's C frames.
  }
}

bool remove_hook_beyond_data_thread(spa_hook& hook, pw_data_loop* data_loop, BlockingInvoke invoke) {
  if (data_loop != nullptr) {
    if (invoke(pw_data_loop_get_loop(data_loop), remove_hook_on_data_loop, &hook) >= 0) return true;
    // Nothing ran there (the loop's queue refused the call), so the data
    // thread may be in a callback now or start one. Once its thread is
    // stopped and joined it can do neither; this stream's context is the
    // only user of that loop.
    (void)pw_data_loop_stop(data_loop);
  }
  spa_hook_remove(&hook);
  return false;
}

void run_worker(quorvi::UniqueFd remote_fd, std::uint32_t node_id, CommandReceiver commands, ReadySender ready,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback,
                std::shared_ptr<LinuxFrameBufferPool> pool, StagingRtEndpoints staging,
                DropCounter convert_queue_dropped) noexcept {
  try {
    quorvi::set_current_thread_name(PW_THREAD_NAME);
    (void)pool->bytes_per_buffer();  // checks the pool's invariants
    ensure_pipewire_initialised();

    bool reported = false;
    auto report = [&](bool ok) {
      if (!reported) (void)ready.try_send(ok);
      reported = true;
    };
    try {
      LoopResources res;
      res.commands = &commands;
      res.loop.reset(pw_main_loop_new(nullptr));
      if (!res.loop) return report(false);
      res.context.reset(pw_context_new(pw_main_loop_get_loop(res.loop.get()), nullptr, 0));
      if (!res.context) return report(false);
      // The connection takes the descriptor over, also when it fails.
      res.core.reset(pw_context_connect_fd(res.context.get(), remote_fd.release(), nullptr, 0));
      if (!res.core) return report(false);

      pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_NAME, STREAM_NAME, nullptr);
      res.stream.reset(pw_stream_new(res.core.get(), STREAM_NAME, props));  // takes props
      if (!res.stream) return report(false);

      res.listener = std::make_unique<StreamListener>(std::move(staging), frame_callback, pool, convert_queue_dropped,
                                                      lifecycle_callback);
      res.listener->stream = res.stream.get();
      res.listener->staging_keeper.emplace(pw_main_loop_get_loop(res.loop.get()), res.listener->user.staging,
                                           res.listener->user.staging_request, lifecycle_callback);
      if (!res.listener->staging_keeper->valid()) return report(false);
      pw_stream_add_listener(res.stream.get(), &res.listener->hook, &STREAM_EVENTS, res.listener.get());
      res.listener->hooked = true;

      auto pods = build_enum_format_pods(dmabuf_enabled_from_env());
      if (!pods) return report(false);
      res.pods = std::move(*pods);
      std::vector<const spa_pod*> params;
      params.reserve(res.pods.size());
      for (const auto& pod : res.pods) params.push_back(pod.pod());
      QUORVI_ASSERT(params.size() >= 3 && params.size() <= 6);

      const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                      PW_STREAM_FLAG_RT_PROCESS);
      if (pw_stream_connect(res.stream.get(), PW_DIRECTION_INPUT, node_id, flags, params.data(),
                            static_cast<std::uint32_t>(params.size())) < 0) {
        return report(false);
      }
      pw_main_loop* main_loop = res.loop.get();
      if (!daemon_answers(main_loop, res.core.get())) return report(false);
      if (!commands.attach(pw_main_loop_get_loop(main_loop), [main_loop] { pw_main_loop_quit(main_loop); })) {
        return report(false);
      }
      report(true);
      pw_main_loop_run(main_loop);
    } catch (...) {
      report(false);
      throw;
    }
  } catch (...) {
    // A broken invariant: the owners above released everything; the joiner
    // does not ask how this thread ended.
  }
}

}  // namespace linux_screen_capture
