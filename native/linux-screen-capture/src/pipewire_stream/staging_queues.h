// The two queues through which a stream's staging buffers circulate: the
// free queue, which holds the buffers nobody is using, and the conversion
// queue, which carries filled buffers from the buffer callback to the
// conversion thread. Every operation the real-time data thread uses is
// lock-free, allocation-free and never waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "quorvi/channel.h"

namespace linux_screen_capture {

struct StagingFrame;  // stream_records.h
using StagingFramePtr = std::unique_ptr<StagingFrame>;

// Every stream has exactly this many staging buffers.
inline constexpr std::size_t STAGING_FRAME_COUNT = 2;

// The free queue. Any thread may put and any thread may take: the buffer
// callback takes and puts back, the conversion thread gives back, the loop
// thread puts the set in and takes it out. Unordered; one slot per staging
// buffer, and a take empties its slot in the same step that claims it, so
// no half-done take ever blocks a put.
class StagingFreeQueue {
 public:
  StagingFreeQueue() = default;
  StagingFreeQueue(const StagingFreeQueue&) = delete;
  StagingFreeQueue& operator=(const StagingFreeQueue&) = delete;
  ~StagingFreeQueue();  // frees the buffers it still holds

  // Any thread; lock-free, allocation-free, never waits. False only when
  // every slot held a buffer as the put passed it: while the queue holds
  // fewer buffers than STAGING_FRAME_COUNT and no more than that many
  // exist, a put always succeeds. A refused buffer stays in `frame`.
  [[nodiscard]] bool put(StagingFramePtr& frame);
  // Any thread; lock-free, allocation-free, never waits. A buffer, or null
  // when none is held.
  StagingFramePtr take();

 private:
  friend struct StagingFreeQueueProbe;  // tests hold a take between claiming and handing over
  StagingFrame* claim();

  std::array<std::atomic<StagingFrame*>, STAGING_FRAME_COUNT> slots_{};
};

namespace detail {
struct ConversionQueueCore;
}

// The conversion queue: a FIFO of at most STAGING_FRAME_COUNT buffers with
// one producer, the buffer callback on the data thread, and one consumer,
// the conversion thread. Each end is a single move-only object, used only by
// its own thread. The queue is closed when either end is gone; buffers still
// queued then go with the queue.
class ConversionQueueSender {
 public:
  ConversionQueueSender() = default;
  explicit ConversionQueueSender(std::shared_ptr<detail::ConversionQueueCore> core) : core_(std::move(core)) {}
  ConversionQueueSender(ConversionQueueSender&&) noexcept = default;
  // The end this one was goes with `other`.
  ConversionQueueSender& operator=(ConversionQueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ConversionQueueSender(const ConversionQueueSender&) = delete;
  ~ConversionQueueSender();

  // The data thread only; lock-free, allocation-free, never waits. On Full
  // or Closed the buffer stays in `frame`.
  quorvi::SendStatus try_send(StagingFramePtr& frame);
  void close();

 private:
  std::shared_ptr<detail::ConversionQueueCore> core_;
};

class ConversionQueueReceiver {
 public:
  ConversionQueueReceiver() = default;
  explicit ConversionQueueReceiver(std::shared_ptr<detail::ConversionQueueCore> core) : core_(std::move(core)) {}
  ConversionQueueReceiver(ConversionQueueReceiver&&) noexcept = default;
  // The end this one was goes with `other`.
  ConversionQueueReceiver& operator=(ConversionQueueReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ConversionQueueReceiver(const ConversionQueueReceiver&) = delete;
  ~ConversionQueueReceiver();

  // The consumer only. Never waits.
  StagingFramePtr try_recv();
  // The consumer only. Waits, without a time limit, for a buffer or for the
  // sender to go; buffers sent before the sender went are still delivered.
  StagingFramePtr recv_blocking();
  // Whether the sender is gone.
  bool sender_gone() const;
  void close();

 private:
  std::shared_ptr<detail::ConversionQueueCore> core_;
};

std::pair<ConversionQueueSender, ConversionQueueReceiver> make_conversion_queue();

}  // namespace linux_screen_capture
