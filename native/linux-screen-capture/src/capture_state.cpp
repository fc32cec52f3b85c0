/*
 * Decides how a capture moves between idle, running, recovering and failed, and which action the
 * caller must carry out next. The transition function is pure: it takes state, event and time and
 * returns the next state paired with an action, leaving timers and streams to the caller. The
 * state machine wraps it, storing the new state and telling an observer before it hands the action
 * back.
 */
#include "capture_state.h"

#include <algorithm>

#include "quorvi/clock.h"

namespace linux_screen_capture {
namespace {

// Recovering counts from 1, while Failed may also hold 0. States without an attempt pass.
bool attempt_in_range(const LinuxCaptureState& state) {
  if (const auto* r = std::get_if<LinuxCaptureRecovering>(&state)) {
    return r->attempt >= 1 && r->attempt <= LINUX_CAPTURE_ATTEMPT_MAX;
  }
  if (const auto* f = std::get_if<LinuxCaptureFailed>(&state)) return f->attempt <= LINUX_CAPTURE_ATTEMPT_MAX;
  return true;
}

using Step = std::pair<LinuxCaptureState, LinuxCaptureAction>;

}  // namespace

std::string_view display(LinuxCaptureStateError error) {
  switch (error) {
    case LinuxCaptureStateError::InvalidState:
      return "InvalidState";
    case LinuxCaptureStateError::AttemptOutOfRange:
      return "AttemptOutOfRange";
  }
  return "InvalidState";
}

std::uint64_t linux_capture_retry_delay_ms(std::uint8_t attempt) {
  constexpr std::uint64_t cap = 5000;
  // Without this, 0 - 1u would wrap to a huge shift and return the cap instead of the shortest
  // delay.
  if (attempt == 0) return 100;
  // Doubles per attempt: 1 gives 100, 2 gives 200, 6 gives 3200, and from 7 on the cap applies.
  const unsigned shift = attempt - 1u;
  if (shift >= 6) return cap;  // 100 << 6 = 6400 is already above the cap
  return std::min<std::uint64_t>(100ULL << shift, cap);
}

quorvi::Result<Step, LinuxCaptureStateError> transition_linux_capture_state(const LinuxCaptureState& state,
                                                                            const LinuxCaptureEvent& event,
                                                                            std::uint64_t now_ns) {
  if (!attempt_in_range(state)) return quorvi::fail(LinuxCaptureStateError::AttemptOutOfRange);
  const bool started = std::holds_alternative<LinuxCaptureStarted>(event);
  const bool retry = std::holds_alternative<LinuxCaptureRetryElapsed>(event);
  const bool reset = std::holds_alternative<LinuxCaptureReset>(event);
  const auto* failed = std::get_if<LinuxCaptureStreamFailed>(&event);

  if (std::holds_alternative<LinuxCaptureIdle>(state) || std::holds_alternative<LinuxCaptureRunning>(state)) {
    if (failed != nullptr) {
      return Step{LinuxCaptureRecovering{1, now_ns, CaptureFailure{failed->reason, failed->code}},
                  LinuxCaptureScheduleRetry{1, linux_capture_retry_delay_ms(1)}};
    }
    if (started && std::holds_alternative<LinuxCaptureIdle>(state)) {
      return Step{LinuxCaptureRunning{now_ns}, LinuxCaptureMarkRunning{}};
    }
    // Reset and a retry timer change nothing here, and a repeated start while running keeps the
    // original start time.
    return Step{state, LinuxCaptureActionNone{}};
  }
  if (const auto* r = std::get_if<LinuxCaptureRecovering>(&state)) {
    const bool last = r->attempt >= LINUX_CAPTURE_ATTEMPT_MAX;
    // Used only on the paths where attempt is still below the maximum, so the stored value stays
    // in range.
    const auto next = static_cast<std::uint8_t>(r->attempt + 1);
    if (started) return Step{LinuxCaptureRunning{now_ns}, LinuxCaptureMarkRunning{}};
    if (failed != nullptr) {
      const CaptureFailure failure{failed->reason, failed->code};
      if (last) return Step{LinuxCaptureFailed{LINUX_CAPTURE_ATTEMPT_MAX, now_ns, failure}, LinuxCaptureGiveUp{}};
      // since_ns is carried over, so it marks when recovery began, not the latest failure.
      return Step{LinuxCaptureRecovering{next, r->since_ns, failure},
                  LinuxCaptureScheduleRetry{next, linux_capture_retry_delay_ms(next)}};
    }
    if (retry) {
      // An elapsed timer never gives up by itself: at the maximum it re-arms with the same delay,
      // and only a further stream failure leads to Failed.
      if (last) {
        return Step{state, LinuxCaptureScheduleRetry{LINUX_CAPTURE_ATTEMPT_MAX,
                                                     linux_capture_retry_delay_ms(LINUX_CAPTURE_ATTEMPT_MAX)}};
      }
      return Step{LinuxCaptureRecovering{next, r->since_ns, r->last_failure},
                  LinuxCaptureScheduleRetry{next, linux_capture_retry_delay_ms(next)}};
    }
    return Step{state, LinuxCaptureActionNone{}};
  }
  // Failed: only Reset leaves it.
  if (reset) return Step{LinuxCaptureIdle{now_ns}, LinuxCaptureResetToIdle{}};
  return Step{state, LinuxCaptureActionNone{}};
}

LinuxCaptureStateMachine::LinuxCaptureStateMachine() : state_(LinuxCaptureIdle{quorvi::monotonic_ns()}) {}

quorvi::Result<LinuxCaptureAction, LinuxCaptureStateError> LinuxCaptureStateMachine::dispatch(
    const LinuxCaptureEvent& event, std::uint64_t now_ns) {
  if (!attempt_in_range(state_)) return quorvi::fail(LinuxCaptureStateError::InvalidState);
  auto step = transition_linux_capture_state(state_, event, now_ns);
  if (!step) return quorvi::fail(step.error());
  state_ = std::move(step->first);
  // Runs after the state is stored, so the observer sees the new one.
  if (observer_) observer_(event, *this);
  if (!attempt_in_range(state_)) return quorvi::fail(LinuxCaptureStateError::InvalidState);
  return std::move(step->second);
}

}  // namespace linux_screen_capture
