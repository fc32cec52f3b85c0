/*
 * Tests the capture state machine at two levels: the pure transition function, which gets the
 * state, event and time and returns the next state paired with an action, and the machine object,
 * which stores its state between dispatches. The first tests run a table of state and event pairs
 * and the attempt limits. The later ones feed one machine a run of failures, check that a refused
 * dispatch leaves it unchanged, and check what an observer reads. The clock is always passed in,
 * so no test waits for real time.
 */
#include "capture_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace lsc = linux_screen_capture;
using namespace linux_screen_capture;

namespace {

// Differs from F_NEW in both fields, so an expected state shows whether a step kept the stored
// failure or replaced it.
constexpr CaptureFailure F_OLD{CaptureFailureReason::Disconnected, 7};
constexpr LinuxCaptureStreamFailed FAIL{CaptureFailureReason::StreamError, 96354};
// The same reason and number as FAIL, in the type a state stores; change the two together.
constexpr CaptureFailure F_NEW{CaptureFailureReason::StreamError, 96354};

struct TransitionCase {
  const char* name;
  LinuxCaptureState state;
  LinuxCaptureEvent event;
  LinuxCaptureState expected_state;
  LinuxCaptureAction expected_action;
};

TEST(CaptureStateTransition, Table) {
  // Unlike the 5 and 1000 in the starting states, so a 2000 in a result means the step stamped the
  // state anew.
  constexpr std::uint64_t now = 2000;
  // The four states each meet the four events, with extra rows at the attempt limits. Delays
  // double from 100 up to a cap: attempt 4 waits 100 * 2^3 = 800, while attempt 7 would reach 6400
  // and gets 5000. At attempt 8 an elapsed retry stays at 8 and schedules again; only a further
  // failure gives up. Failed is left only by a reset.
  const std::vector<TransitionCase> cases = {
      {"idle started", LinuxCaptureIdle{5}, LinuxCaptureStarted{}, LinuxCaptureRunning{now}, LinuxCaptureMarkRunning{}},
      {"idle failed", LinuxCaptureIdle{5}, FAIL, LinuxCaptureRecovering{1, now, F_NEW}, LinuxCaptureScheduleRetry{1, 100}},
      {"idle retry", LinuxCaptureIdle{5}, LinuxCaptureRetryElapsed{}, LinuxCaptureIdle{5}, LinuxCaptureActionNone{}},
      {"idle reset", LinuxCaptureIdle{5}, LinuxCaptureReset{}, LinuxCaptureIdle{5}, LinuxCaptureActionNone{}},
      {"running started keeps since", LinuxCaptureRunning{5}, LinuxCaptureStarted{}, LinuxCaptureRunning{5},
       LinuxCaptureActionNone{}},
      {"running failed", LinuxCaptureRunning{5}, FAIL, LinuxCaptureRecovering{1, now, F_NEW},
       LinuxCaptureScheduleRetry{1, 100}},
      {"running retry", LinuxCaptureRunning{5}, LinuxCaptureRetryElapsed{}, LinuxCaptureRunning{5}, LinuxCaptureActionNone{}},
      {"running reset", LinuxCaptureRunning{5}, LinuxCaptureReset{}, LinuxCaptureRunning{5}, LinuxCaptureActionNone{}},
      {"recovering started resets attempts", LinuxCaptureRecovering{5, 1000, F_OLD}, LinuxCaptureStarted{},
       LinuxCaptureRunning{now}, LinuxCaptureMarkRunning{}},
      {"recovering failed keeps since, new failure", LinuxCaptureRecovering{3, 1000, F_OLD}, FAIL,
       LinuxCaptureRecovering{4, 1000, F_NEW}, LinuxCaptureScheduleRetry{4, 800}},
      {"recovering retry keeps failure", LinuxCaptureRecovering{6, 1000, F_OLD}, LinuxCaptureRetryElapsed{},
       LinuxCaptureRecovering{7, 1000, F_OLD}, LinuxCaptureScheduleRetry{7, 5000}},
      {"recovering reset", LinuxCaptureRecovering{3, 1000, F_OLD}, LinuxCaptureReset{},
       LinuxCaptureRecovering{3, 1000, F_OLD}, LinuxCaptureActionNone{}},
      {"recovering 8 started", LinuxCaptureRecovering{8, 1000, F_OLD}, LinuxCaptureStarted{}, LinuxCaptureRunning{now},
       LinuxCaptureMarkRunning{}},
      {"recovering 8 failed gives up", LinuxCaptureRecovering{8, 1000, F_OLD}, FAIL, LinuxCaptureFailed{8, now, F_NEW},
       LinuxCaptureGiveUp{}},
      {"recovering 8 retry stays", LinuxCaptureRecovering{8, 1000, F_OLD}, LinuxCaptureRetryElapsed{},
       LinuxCaptureRecovering{8, 1000, F_OLD}, LinuxCaptureScheduleRetry{8, 5000}},
      {"recovering 8 reset", LinuxCaptureRecovering{8, 1000, F_OLD}, LinuxCaptureReset{},
       LinuxCaptureRecovering{8, 1000, F_OLD}, LinuxCaptureActionNone{}},
      {"failed started", LinuxCaptureFailed{8, 1000, F_OLD}, LinuxCaptureStarted{}, LinuxCaptureFailed{8, 1000, F_OLD},
       LinuxCaptureActionNone{}},
      {"failed failed", LinuxCaptureFailed{8, 1000, F_OLD}, FAIL, LinuxCaptureFailed{8, 1000, F_OLD},
       LinuxCaptureActionNone{}},
      {"failed retry", LinuxCaptureFailed{8, 1000, F_OLD}, LinuxCaptureRetryElapsed{}, LinuxCaptureFailed{8, 1000, F_OLD},
       LinuxCaptureActionNone{}},
      {"failed reset", LinuxCaptureFailed{8, 1000, F_OLD}, LinuxCaptureReset{}, LinuxCaptureIdle{now},
       LinuxCaptureResetToIdle{}},
      {"failed 0 reset", LinuxCaptureFailed{0, 1000, F_OLD}, LinuxCaptureReset{}, LinuxCaptureIdle{now},
       LinuxCaptureResetToIdle{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = transition_linux_capture_state(c.state, c.event, now);
    // Stops the test before the result is dereferenced, since a refused step holds no pair.
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->first, c.expected_state);
    EXPECT_EQ(step->second, c.expected_action);
  }
}

// Recovering accepts attempts 1 to 8, and Failed accepts 0 to 8, as the "failed 0 reset" row
// shows. A reset leaves a valid Recovering state alone, so the error here comes from the stored
// count and not from the event.
TEST(CaptureStateTransition, RefusesAttemptsOutOfRange) {
  for (const LinuxCaptureState& bad : {LinuxCaptureState{LinuxCaptureRecovering{0, 1, F_OLD}},
                                       LinuxCaptureState{LinuxCaptureRecovering{9, 1, F_OLD}},
                                       LinuxCaptureState{LinuxCaptureFailed{9, 1, F_OLD}}}) {
    const auto step = transition_linux_capture_state(bad, LinuxCaptureReset{}, 1);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), LinuxCaptureStateError::AttemptOutOfRange);
  }
}

TEST(CaptureStateMachine, NineFailuresGiveUpAfterEightRetries) {
  LinuxCaptureStateMachine machine;
  ASSERT_TRUE(std::holds_alternative<LinuxCaptureIdle>(machine.state()));
  // Entry k - 1 is the delay after failure k; the seventh and eighth are both held at the cap.
  const std::uint64_t delays[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (std::uint8_t k = 1; k <= 8; ++k) {
    const auto action = machine.dispatch(FAIL, 100 + k);
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(*action, LinuxCaptureAction(LinuxCaptureScheduleRetry{k, delays[k - 1]}));
    // Time moves from 101 to 108 over the loop, but since_ns stays at the first failure of the
    // outage.
    EXPECT_EQ(std::get<LinuxCaptureRecovering>(machine.state()).since_ns, 101u);
  }
  const auto last = machine.dispatch(FAIL, 500);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, LinuxCaptureAction(LinuxCaptureGiveUp{}));
  // Giving up stamps a new time, 500, and leaves the count at 8 although this was the ninth
  // failure.
  EXPECT_EQ(machine.state(), LinuxCaptureState(LinuxCaptureFailed{8, 500, F_NEW}));
}

// The machine reports InvalidState for a bad stored count, where the bare transition function
// reports AttemptOutOfRange. Callers that match on the error must know which level they called.
TEST(CaptureStateMachine, DispatchRefusesStoredAttemptOutOfRangeWithoutChange) {
  for (std::uint8_t attempt : {std::uint8_t{0}, std::uint8_t{9}}) {
    const LinuxCaptureState stored = LinuxCaptureRecovering{attempt, 1000, F_OLD};
    LinuxCaptureStateMachine machine(stored);
    int observed = 0;
    machine.set_observer([&](const LinuxCaptureEvent&, const LinuxCaptureStateMachine&) { ++observed; });
    const auto action = machine.dispatch(LinuxCaptureStarted{}, 2000);
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error(), LinuxCaptureStateError::InvalidState);
    EXPECT_EQ(machine.state(), stored);
    // The observer runs for accepted events only.
    EXPECT_EQ(observed, 0);
  }
}

TEST(CaptureStateMachine, ObserverSeesStoredState) {
  LinuxCaptureStateMachine machine(LinuxCaptureIdle{1});
  std::vector<LinuxCaptureState> seen;
  // Reads the state through the machine passed in, which proves the new state is stored before the
  // observer is called: it sees Running at 42, not Idle at 1.
  machine.set_observer([&](const LinuxCaptureEvent&, const LinuxCaptureStateMachine& m) { seen.push_back(m.state()); });
  ASSERT_TRUE(machine.dispatch(LinuxCaptureStarted{}, 42).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], LinuxCaptureState(LinuxCaptureRunning{42}));
}

TEST(CaptureStateMachine, ErrorDisplay) {
  EXPECT_EQ(lsc::display(LinuxCaptureStateError::InvalidState), "InvalidState");
  EXPECT_EQ(lsc::display(LinuxCaptureStateError::AttemptOutOfRange), "AttemptOutOfRange");
}

}  // namespace
