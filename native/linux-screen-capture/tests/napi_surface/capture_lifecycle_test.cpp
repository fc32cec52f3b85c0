// start, stop and the finaliser over scripted backends: the order in which
// streams and sessions go, the lock discipline, and every message.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "fake_backends.h"
#include "napi_surface_linux/list_sources.h"
#include "napi_surface_linux/screen_capture.h"
#include "recording_lifecycle.h"
#include "test_sink.h"

using namespace napi_surface_linux;
using namespace std::chrono_literals;

namespace {

// Gives each test a fresh CaptureInner whose events go to a RecordingLifecycle. The backend script
// and the parked portal session belong to the process and not to the object, so both are cleared
// before and after each test.
class CaptureLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_backends::reset();
    take_parked_session();
    // The guard is a temporary, so the state lock is free again at the end of this statement.
    inner->state.lock()->lifecycle = lifecycle;
  }
  void TearDown() override {
    // Finalising comes before the reset because dropping an open stream runs the scripted drop
    // hook, which may use this fixture. The reset then discards hooks that captured locals of the
    // finished test.
    finalize_capture(*inner);
    take_parked_session();
    fake_backends::reset();
  }

  // The 10 by 10 request is deliberately unlike every size the screen tests expect, so a screen
  // start that merely echoed its arguments would fail them.
  StartArgs args(std::string kind, std::string id) {
    StartArgs a;
    a.source_kind = std::move(kind);
    a.source_id = std::move(id);
    a.width = 10;
    a.height = 10;
    return a;
  }

  // Runs `body` on a thread of its own and fails instead of hanging when it
  // deadlocks.
  template <class F>
  auto within_limit(F body) {
    auto future = std::async(std::launch::async, std::move(body));
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock: the call did not return";
      // Returning or throwing is no way out here: the destructor of a future made by std::async
      // waits for its thread, so leaving this scope would hang on the same deadlock. Ending the
      // process is the only exit that reports it.
      std::terminate();
    }
    return future.get();
  }

  // Parks a session by the same two calls that listSources is made of, so the parked slot is
  // filled by the code under test. A failed ASSERT in here leaves only this helper, and the
  // calling test goes on.
  void park(std::vector<PickedStream> streams) {
    fake_backends::script().picked_streams = std::move(streams);
    auto sources = finish_list_sources(open_session_and_pick());
    ASSERT_TRUE(sources);
  }

  std::shared_ptr<CaptureInner> inner = std::make_shared<CaptureInner>();
  std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
};

// Leaves the mutex poisoned: the exception unwinds through the scope that owns the guard, so the
// lock is given up during an exception and not by a normal exit.
template <class T>
void poison(quorvi::PoisonMutex<T>& mutex) {
  try {
    // The guard needs a name. A temporary would release the lock before the throw, and nothing
    // would be poisoned.
    auto guard = mutex.lock();
    throw std::runtime_error("fail while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

TEST_F(CaptureLifecycle, BodyChecksRejectBeforeAnythingChanges) {
  struct Case {
    StartArgs args;
    const char* message;
  };
  // Kind and id are valid here, so only the colour space can refuse this start. The capture id is
  // set to show that a refused start does not store it.
  StartArgs bad_option = args("game", "1");
  bad_option.options = ScreenCaptureStartOptions{};
  bad_option.options->color_space = "p3";
  bad_option.capture_id = "kept-out";
  // The kind is compared exactly, so "Screen" is as wrong as "monitor". An empty id is reported
  // even though the kind is valid.
  const Case cases[] = {
      {args("screen", ""), "ScreenCapture.start sourceId must be non-empty"},
      {args("monitor", "5"), "ScreenCapture.start sourceKind must be 'screen', 'window', or 'game'"},
      {args("Screen", "5"), "ScreenCapture.start sourceKind must be 'screen', 'window', or 'game'"},
      {bad_option, "ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"},
  };
  for (const Case& c : cases) {
    auto result = start_capture(inner, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, napi_invalid_arg);
    EXPECT_EQ(result.error().message, c.message);
  }
  // The inner optional must still be empty, and no frame rate may have reached the backend: checks
  // come before the first side effect.
  EXPECT_FALSE(*inner->capture_id.lock());
  EXPECT_TRUE(lifecycle->events().empty());
  EXPECT_TRUE(fake_backends::observed().game_fps.empty());
}

TEST_F(CaptureLifecycle, GameStartSendsOptionNotesThenResolvesWithItsArguments) {
  StartArgs a = args("game", "anything");
  // The largest u32 must come back unchanged, which would show any narrowing or signed conversion
  // on the way.
  a.width = 4294967295u;
  a.height = 7;
  // A frame rate of 0 is replaced by 30, and the backend must be opened with the same 30 that the
  // result reports.
  a.frame_rate = 0;
  // Trimming covers Unicode white space too: the ideographic space U+3000 goes along with the
  // ASCII blanks, which leaves "id-1".
  a.capture_id = "  id-1 \u3000";
  // Each of the four options yields one diagnostic, in the fixed order cursor, rectangle, range,
  // colour space. They are notes and not errors, so the start still resolves.
  a.options = ScreenCaptureStartOptions{true, ScreenCaptureRect{0, 0, 320, 200}, "full", "srgb"};
  auto result = start_capture(inner, a);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->width, 4294967295u);
  EXPECT_EQ(result->height, 7u);
  EXPECT_EQ(result->frame_rate, 30u);
  EXPECT_EQ(result->pixel_format, "nv12");
  EXPECT_EQ(fake_backends::observed().game_fps, std::vector<std::uint32_t>{30});
  EXPECT_EQ(**inner->capture_id.lock(), "id-1");
  EXPECT_TRUE(inner->running->load());
  const auto events = lifecycle->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], std::make_pair(std::string("diagnostic"),
                                      std::string("showCursorClicks requested but Linux portal capture uses hidden cursor mode")));
  EXPECT_EQ(events[1].second,
            "captureRect requested; Linux PipeWire pool uses the requested size but portal capture cannot crop the "
            "compositor stream");
  EXPECT_EQ(events[2].second, "colorRange requested but Linux PipeWire portal capture cannot force color range");
  EXPECT_EQ(events[3].second, "colorSpace requested but Linux PipeWire portal capture cannot force color space");
  // Two layers are unwrapped here and in later tests: the outer result fails when the state lock
  // is poisoned, and the inner optional is empty when no capture is active.
  auto diagnostics = get_diagnostics(*inner);
  ASSERT_TRUE(diagnostics && *diagnostics);
  EXPECT_EQ((*diagnostics)->backend, "obs-vkcapture");
}

TEST_F(CaptureLifecycle, GameOpenFailureKeepsTheRunningCapture) {
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  // The fake returns this failure before it builds a stream, so the one stream alive at the end is
  // that of the first start. It survives only if the new stream is opened before the old one is
  // dropped.
  fake_backends::script().game_open_failure = "Bind";
  auto result = start_capture(inner, args("game", "1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, napi_generic_failure);
  EXPECT_EQ(result.error().message, "obs-vkcapture game stream open failed: Bind");
  EXPECT_TRUE(inner->running->load());
  EXPECT_EQ(fake_backends::observed().streams_alive.load(), 1);
}

// A stream's threads may need the state lock while they are joined (the
// CPU-refusal event); every drop must therefore happen after the lock is gone.
TEST_F(CaptureLifecycle, StreamsAreDroppedOutsideTheStateLock) {
  // Emitting needs the state lock, and the fake runs this hook on a thread that the stream's
  // destructor joins. If the dropping thread held the lock, the hook would wait for the lock and
  // the join for the hook.
  fake_backends::script().on_stream_drop = [this](const LifecycleCallback&) {
    emit_lifecycle_tsfn(*inner, "error", "from a joined thread");
  };
  within_limit([&] { ASSERT_TRUE(start_capture(inner, args("game", "1"))); });
  within_limit([&] { ASSERT_TRUE(start_capture(inner, args("game", "1"))); });  // replaces the first
  park({{42, std::nullopt, 1, 640, 480}});
  within_limit([&] { ASSERT_TRUE(start_capture(inner, args("screen", "42"))); });  // replaces the game
  within_limit([&] { ASSERT_TRUE(stop_capture(*inner)); });
  EXPECT_EQ(fake_backends::observed().streams_alive.load(), 0);
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  within_limit([&] { finalize_capture(*inner); return 0; });
  EXPECT_EQ(fake_backends::observed().streams_alive.load(), 0);
}

// The replaced capture's own "closed" must not clear the new capture's flag.
TEST_F(CaptureLifecycle, RunningIsSetOnlyAfterReplacedStreamsAreGone) {
  fake_backends::script().on_stream_drop = [](const LifecycleCallback& lifecycle) { (*lifecycle)("closed", ""); };
  // The first start replaces nothing. The second drops the first stream, whose "closed" clears the
  // flag both captures share, so the flag can be true afterwards only if it is stored after that
  // drop.
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  EXPECT_TRUE(inner->running->load());
  const auto events = lifecycle->events();
  // Only the replaced stream has been dropped so far; the second one is still open and has sent
  // nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "closed");
}

TEST_F(CaptureLifecycle, StopSendsClosedCleanOnlyForARunningCaptureToTheCurrentCallback) {
  // Stopping without a capture succeeds and sends nothing.
  ASSERT_TRUE(stop_capture(*inner));
  EXPECT_TRUE(lifecycle->events().empty());
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  auto replacement = std::make_shared<RecordingLifecycle>();
  // The callback is swapped while the capture runs. Stop must read it from the state at the time
  // of the stop, not use the one present at the start.
  inner->state.lock()->lifecycle = replacement;
  ASSERT_TRUE(stop_capture(*inner));
  // The second stop finds no running capture, so the replacement still holds a single event.
  ASSERT_TRUE(stop_capture(*inner));
  ASSERT_EQ(replacement->events().size(), 1u);
  EXPECT_EQ(replacement->events()[0], std::make_pair(std::string("closed-clean"), std::string("capture stopped")));
  EXPECT_FALSE(inner->running->load());
  EXPECT_FALSE(*inner->capture_id.lock());
  EXPECT_FALSE(*get_diagnostics(*inner));
}

// A start takes the handle current at that time and its frame callback shares it. Adopting another
// handle empties only the slot in the object, so the first sink is released when its capture ends.
// One retain serves all sharers, which is why the counts stay at 1.
TEST_F(CaptureLifecycle, SinkHandleStaysWithTheCaptureThatSawIt) {
  quorvi_test::TestSink first, second;
  ASSERT_TRUE(adopt_frame_sink_handle(*inner, &first.record()));
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  ASSERT_TRUE(adopt_frame_sink_handle(*inner, &second.record()));
  EXPECT_EQ(first.releases(), 0);  // the running capture still holds it
  ASSERT_TRUE(stop_capture(*inner));
  EXPECT_EQ(first.retains(), 1);
  EXPECT_EQ(first.releases(), 1);
  // No capture ever used the second sink, yet it is released as well: stop also empties the slot.
  EXPECT_EQ(second.retains(), 1);
  EXPECT_EQ(second.releases(), 1);
}

TEST_F(CaptureLifecycle, RefusedRecordsCallNothing) {
  quorvi_test::TestSink sink;
  struct Case {
    void (*breaker)(NativeScreenFrameSinkHandle&);
  };
  // Each entry spoils one field. Versions 1 and 3 are both refused, so a higher version number is
  // not taken as compatible.
  std::vector<std::function<void(NativeScreenFrameSinkHandle&)>> breakers = {
      [](auto& r) { r.magic = 0; }, [](auto& r) { r.version = 1; }, [](auto& r) { r.version = 3; },
      [](auto& r) { r.context = nullptr; }};
  for (auto& breaker : breakers) {
    // Each case works on its own copy, so a record has exactly one broken field and the original
    // stays valid.
    NativeScreenFrameSinkHandle record = sink.record();
    breaker(record);
    auto result = adopt_frame_sink_handle(*inner, &record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "ScreenCapture.setFrameSinkHandle received an invalid native frame sink handle");
  }
  auto empty = adopt_frame_sink_handle(*inner, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "ScreenCapture.setFrameSinkHandle received an empty native external frame sink handle");
  // Retain must not be called until the record has passed its checks, and a release without a
  // retain would unbalance the owner's count.
  EXPECT_EQ(sink.retains(), 0);
  EXPECT_EQ(sink.releases(), 0);
}

TEST_F(CaptureLifecycle, PoisonedLocks) {
  quorvi_test::TestSink sink;
  // The record is valid, so it is retained before the lock is tried. When the lock fails, the new
  // reference has to be given back, hence one retain and one release.
  poison(inner->native_sink);
  auto adopted = adopt_frame_sink_handle(*inner, &sink.record());
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().status, napi_generic_failure);
  EXPECT_EQ(adopted.error().message, "ScreenCapture native frame sink lock poisoned");
  EXPECT_EQ(sink.retains(), 1);
  EXPECT_EQ(sink.releases(), 1);

  auto other = std::make_shared<CaptureInner>();
  // A poisoned capture_id fails a start but not a stop, because a stop must still be able to end
  // the capture.
  poison(other->capture_id);
  auto started = start_capture(other, args("game", "1"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "ScreenCapture capture_id lock poisoned");
  ASSERT_TRUE(stop_capture(*other));  // a poisoned capture_id is skipped

  auto third = std::make_shared<CaptureInner>();
  poison(third->state);
  started = start_capture(third, args("game", "1"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "ScreenCapture state lock poisoned");
  EXPECT_EQ(stop_capture(*third).error().message, "ScreenCapture state lock poisoned");
  EXPECT_EQ(get_diagnostics(*third).error().message, "ScreenCapture state lock poisoned");
  emit_lifecycle_tsfn(*third, "error", "dropped");  // silently
}

// Follows one parked session through its life: refused ids leave it parked, the first successful
// start takes it, a second start finds none, and stop closes and releases it.
TEST_F(CaptureLifecycle, ScreenStartTakesTheParkedSession) {
  auto none = start_capture(inner, args("screen", "42"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no live portal session — call listSources() immediately before start()");

  park({{42, std::nullopt, 1, 1920, 1080}, {43, std::nullopt, 2, 800, 600}});
  // The id must parse as a whole to a u32 above zero: no blank, no minus sign, and 4294967296 is
  // one more than the largest u32. These refusals must not use up the session, since the start
  // with "+42" below still needs it.
  for (const char* bad : {" 42", "-42", "4294967296", "0"}) {
    auto refused = start_capture(inner, args("window", bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, napi_invalid_arg);
    EXPECT_EQ(refused.error().message, "ScreenCapture.start sourceId must be a positive u32 string");
  }
  StartArgs a = args("window", "+42");  // kind is not compared with the portal's type
  a.options = ScreenCaptureStartOptions{};
  a.options->capture_rect = ScreenCaptureRect{0, 0, 320, 200};
  auto result = start_capture(inner, a);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->width, 1920u);  // no frame yet: the portal's size
  EXPECT_EQ(result->height, 1080u);
  // NV12 takes one and a half bytes per pixel: 1920 * 1080 * 3 / 2 = 3110400. The 320 by 200
  // rectangle does not shrink the pool; it would have given 96000.
  EXPECT_EQ(fake_backends::observed().pool_bytes.back(), 3110400u);
  EXPECT_EQ(fake_backends::observed().node_ids.back(), 42u);
  // The log is shared with the fake session, so its counts can be read after the session itself is
  // gone.
  auto session = fake_backends::last_session_log();

  // The running capture owns the session now, so the slot is empty. The refusal leaves that
  // capture alone, as the diagnostics below show.
  auto second = start_capture(inner, args("screen", "42"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "no live portal session — call listSources() immediately before start()");

  auto diagnostics = get_diagnostics(*inner);
  ASSERT_TRUE(diagnostics && *diagnostics);
  EXPECT_EQ((*diagnostics)->backend, "linux-pipewire-portal");
  EXPECT_EQ((*diagnostics)->active_strategy, "pipewire-portal");
  EXPECT_EQ((*diagnostics)->dropped_frame_counter, 0.0);
  EXPECT_EQ((*diagnostics)->convert_queue_dropped_frame_counter, 0.0);
  EXPECT_EQ((*diagnostics)->unsupported_frame_counter, 0.0);
  // The portal capture leaves this counter absent, which differs from reporting 0.
  EXPECT_FALSE((*diagnostics)->frame_counter);

  ASSERT_TRUE(stop_capture(*inner));
  EXPECT_EQ(session->closes.load(), 1);
  EXPECT_EQ(session->releases.load(), 1);
}

TEST_F(CaptureLifecycle, ScreenStartSizesFromTheFirstFrameOrNothing) {
  park({{42, std::nullopt, 1, 1920, 1080}});
  // An id that matches no parked stream is no error. There is then neither a frame nor a portal
  // size, so the result says 0 by 0, but the pool must still get buffers of a usable size.
  auto result = start_capture(inner, args("screen", "77"));  // no parked stream 77
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 0u);
  EXPECT_EQ(result->height, 0u);
  EXPECT_EQ(fake_backends::observed().pool_bytes.back(), 6144u);

  // The hook delivers a frame while the stream is being opened, so the size is known before start
  // returns. It wins over the portal's size: 1280 by 720, not 1920 by 1080.
  fake_backends::script().on_stream_open = [](const FrameCallback& frames, const LifecycleCallback&) {
    linux_screen_capture::VideoFrame frame;
    frame.width = 1280;
    frame.height = 720;
    (*frames)(std::move(frame));
  };
  // The start above consumed its session, so another must be parked.
  park({{42, std::nullopt, 1, 1920, 1080}});
  result = start_capture(inner, args("screen", "42"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 1280u);
  EXPECT_EQ(result->height, 720u);
  // No sink was adopted, so the frame sets the size and is then counted as dropped.
  EXPECT_EQ(inner->dropped_without_sink.load(), 1u);
}

// Both failures use up the parked session but end it differently: when the remote cannot be opened
// it is closed and released, when the stream cannot be opened it is only released.
TEST_F(CaptureLifecycle, ScreenStartFailuresConsumeTheSessionAndKeepTheRunningCapture) {
  ASSERT_TRUE(start_capture(inner, args("game", "1")));

  park({{42, std::nullopt, 1, 64, 64}});
  auto session = fake_backends::last_session_log();
  fake_backends::script().remote_failure = PortalFailure{"send-failed", "SendFailed"};
  auto result = start_capture(inner, args("screen", "42"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, napi_generic_failure);
  EXPECT_EQ(result.error().message, "OpenPipeWireRemote failed: send-failed (SendFailed)");
  EXPECT_EQ(session->closes.load(), 1);
  EXPECT_EQ(session->releases.load(), 1);

  // Without this the second start would stop at the remote again and never reach the stream.
  fake_backends::script().remote_failure.reset();
  fake_backends::script().screen_open_failure = "DaemonUnreachable";
  park({{42, std::nullopt, 1, 64, 64}});
  session = fake_backends::last_session_log();
  result = start_capture(inner, args("screen", "42"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "PipeWire stream open failed: DaemonUnreachable");
  EXPECT_EQ(session->closes.load(), 0);  // released without a Close call
  EXPECT_EQ(session->releases.load(), 1);

  EXPECT_TRUE(inner->running->load());
  auto diagnostics = get_diagnostics(*inner);
  EXPECT_EQ((*diagnostics)->backend, "obs-vkcapture");
}

// At an environment's teardown the host finalises the object whatever its
// pending calls; here the finaliser runs once the start's stream is open,
// before the start installs it.
TEST_F(CaptureLifecycle, StartInFlightAtFinalisationEndsItsOwnCapture) {
  for (const std::string kind : {"screen", "game"}) {
    SCOPED_TRACE(kind);
    // Also discards the hook of the previous pass, whose references to that pass's record and sink
    // are dead.
    fake_backends::reset();
    auto record = std::make_shared<CaptureInner>();
    quorvi_test::TestSink sink;
    ASSERT_TRUE(adopt_frame_sink_handle(*record, &sink.record()));
    std::shared_ptr<fake_backends::SessionLog> session;
    if (kind == "screen") {
      park({{42, std::nullopt, 1, 64, 64}});
      session = fake_backends::last_session_log();
    }
    // The finaliser runs on the starting thread, in the middle of the open. Start therefore must
    // not hold a lock that finalising needs while it opens a stream.
    fake_backends::script().on_stream_open = [&](const FrameCallback&, const LifecycleCallback&) {
      finalize_capture(*record);
      EXPECT_EQ(sink.releases(), 0);  // the start's frame callback still holds the handle
    };
    auto result = start_capture(record, args(kind, "42"));
    // Start has to notice the finalisation when it comes to install its stream. It then drops the
    // stream, the sink handle and the session itself, because no later stop or finaliser would.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, napi_generic_failure);
    EXPECT_EQ(result.error().message, "ScreenCapture was finalised while start was in flight");
    EXPECT_EQ(fake_backends::observed().streams_alive.load(), 0);
    EXPECT_EQ(sink.retains(), 1);
    EXPECT_EQ(sink.releases(), 1);
    EXPECT_FALSE(record->running->load());
    auto diagnostics = get_diagnostics(*record);
    ASSERT_TRUE(diagnostics);
    EXPECT_FALSE(*diagnostics);
    if (session) {
      EXPECT_EQ(session->closes.load(), 1);
      EXPECT_EQ(session->releases.load(), 1);
    }
  }
}

// Replacing a screen capture only releases its session, whereas stop closes it first.
TEST_F(CaptureLifecycle, GameStartReleasesTheScreenSessionWithoutClose) {
  park({{42, std::nullopt, 1, 64, 64}});
  auto session = fake_backends::last_session_log();
  ASSERT_TRUE(start_capture(inner, args("screen", "42")));
  ASSERT_TRUE(start_capture(inner, args("game", "1")));
  EXPECT_EQ(session->closes.load(), 0);
  EXPECT_EQ(session->releases.load(), 1);
  EXPECT_TRUE(lifecycle->events().empty());  // no closed-clean of its own
}

TEST_F(CaptureLifecycle, ListSourcesParksAndReplaces) {
  fake_backends::script().pick_failure = PortalFailure{"cancelled", "Cancelled"};
  auto failed = finish_list_sources(open_session_and_pick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "listSources failed: cancelled (Cancelled)");
  // An empty optional stands for a pick that ended without any result, and it has a message of its
  // own.
  EXPECT_FALSE(finish_list_sources(std::nullopt));
  EXPECT_EQ(finish_list_sources(std::nullopt).error().message, "listSources task panicked");

  fake_backends::script().pick_failure.reset();
  park({{57, std::nullopt, 1, 1920, 1080}});
  auto first = fake_backends::last_session_log();
  // A failed pick must leave the session parked by the earlier call usable, so the old session may
  // be replaced only after the new pick has succeeded.
  fake_backends::script().pick_failure = PortalFailure{"portal-too-old", "PortalTooOld(version=3)"};
  EXPECT_FALSE(finish_list_sources(open_session_and_pick()));
  EXPECT_EQ(first->closes.load(), 0);  // a failed call changes nothing
  fake_backends::script().pick_failure.reset();
  park({{58, std::nullopt, 2, 800, 600}});
  // A session displaced from the slot was never used by a capture; it is closed and then released.
  EXPECT_EQ(first->closes.load(), 1);
  EXPECT_EQ(first->releases.load(), 1);
  auto parked = take_parked_session();
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->streams.size(), 1u);
  EXPECT_EQ(parked->streams[0].node_id, 58u);
}
