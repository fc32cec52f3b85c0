// Health of one PipeWire video stream: idle, running, recovering after
// failures (a counted attempt and a growing retry delay) or failed for good.
// Every step answers an action for a supervisor to carry out; the PipeWire
// stream ignores it, so the machine only records the stream's history.
//
// The machine has no lock of its own: its owner keeps it behind a mutex and
// runs every dispatch with that mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvi/result.h"

namespace linux_screen_capture {

inline constexpr std::uint8_t LINUX_CAPTURE_ATTEMPT_MAX = 8;

enum class CaptureFailureReason : std::uint8_t {
  StreamError = 0,
  NegotiationFailed = 1,
  Disconnected = 2,
  SourceLost = 3,
  Timeout = 4,
};

struct CaptureFailure {
  CaptureFailureReason reason = CaptureFailureReason::StreamError;
  std::int32_t code = 0;
  friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

struct LinuxCaptureIdle {
  std::uint64_t since_ns = 0;
  friend bool operator==(const LinuxCaptureIdle&, const LinuxCaptureIdle&) = default;
};
struct LinuxCaptureRunning {
  std::uint64_t since_ns = 0;
  friend bool operator==(const LinuxCaptureRunning&, const LinuxCaptureRunning&) = default;
};
// since_ns is the moment recovery began; it stays while the attempt grows.
struct LinuxCaptureRecovering {
  std::uint8_t attempt = 1;  // 1 to 8
  std::uint64_t since_ns = 0;
  CaptureFailure last_failure;
  friend bool operator==(const LinuxCaptureRecovering&, const LinuxCaptureRecovering&) = default;
};
struct LinuxCaptureFailed {
  std::uint8_t attempt = 0;  // 0 to 8
  std::uint64_t since_ns = 0;
  CaptureFailure last_failure;
  friend bool operator==(const LinuxCaptureFailed&, const LinuxCaptureFailed&) = default;
};

using LinuxCaptureState = std::variant<LinuxCaptureIdle, LinuxCaptureRunning, LinuxCaptureRecovering, LinuxCaptureFailed>;

struct LinuxCaptureStarted {
  friend bool operator==(const LinuxCaptureStarted&, const LinuxCaptureStarted&) = default;
};
struct LinuxCaptureStreamFailed {
  CaptureFailureReason reason = CaptureFailureReason::StreamError;
  std::int32_t code = 0;
  friend bool operator==(const LinuxCaptureStreamFailed&, const LinuxCaptureStreamFailed&) = default;
};
struct LinuxCaptureRetryElapsed {
  friend bool operator==(const LinuxCaptureRetryElapsed&, const LinuxCaptureRetryElapsed&) = default;
};
struct LinuxCaptureReset {
  friend bool operator==(const LinuxCaptureReset&, const LinuxCaptureReset&) = default;
};

using LinuxCaptureEvent =
    std::variant<LinuxCaptureStarted, LinuxCaptureStreamFailed, LinuxCaptureRetryElapsed, LinuxCaptureReset>;

struct LinuxCaptureActionNone {
  friend bool operator==(const LinuxCaptureActionNone&, const LinuxCaptureActionNone&) = default;
};
struct LinuxCaptureMarkRunning {
  friend bool operator==(const LinuxCaptureMarkRunning&, const LinuxCaptureMarkRunning&) = default;
};
struct LinuxCaptureScheduleRetry {
  std::uint8_t attempt = 1;
  std::uint64_t delay_ms = 0;
  friend bool operator==(const LinuxCaptureScheduleRetry&, const LinuxCaptureScheduleRetry&) = default;
};
struct LinuxCaptureGiveUp {
  friend bool operator==(const LinuxCaptureGiveUp&, const LinuxCaptureGiveUp&) = default;
};
struct LinuxCaptureResetToIdle {
  friend bool operator==(const LinuxCaptureResetToIdle&, const LinuxCaptureResetToIdle&) = default;
};

using LinuxCaptureAction = std::variant<LinuxCaptureActionNone, LinuxCaptureMarkRunning, LinuxCaptureScheduleRetry,
                                        LinuxCaptureGiveUp, LinuxCaptureResetToIdle>;

enum class LinuxCaptureStateError : std::uint8_t { InvalidState, AttemptOutOfRange };
std::string_view display(LinuxCaptureStateError error);

// min(100 ms << (attempt - 1), 5000 ms) for attempt >= 1.
std::uint64_t linux_capture_retry_delay_ms(std::uint8_t attempt);

// The transition rules; pure.
quorvi::Result<std::pair<LinuxCaptureState, LinuxCaptureAction>, LinuxCaptureStateError>
transition_linux_capture_state(const LinuxCaptureState& state, const LinuxCaptureEvent& event, std::uint64_t now_ns);

class LinuxCaptureStateMachine {
 public:
  using Observer = std::function<void(const LinuxCaptureEvent&, const LinuxCaptureStateMachine&)>;

  // Idle since now (monotonic nanoseconds), no observer.
  LinuxCaptureStateMachine();
  explicit LinuxCaptureStateMachine(LinuxCaptureState state) : state_(std::move(state)) {}

  quorvi::Result<LinuxCaptureAction, LinuxCaptureStateError> dispatch(const LinuxCaptureEvent& event,
                                                                      std::uint64_t now_ns);

  const LinuxCaptureState& state() const { return state_; }
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 private:
  LinuxCaptureState state_;
  Observer observer_;
};

}  // namespace linux_screen_capture
