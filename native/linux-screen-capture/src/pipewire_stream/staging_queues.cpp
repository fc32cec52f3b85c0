#include "pipewire_stream/staging_queues.h"

#include <cstdint>

#include "pipewire_stream/stream_records.h"
#include "quorvi/assertion.h"

namespace linux_screen_capture {

// ---------------------------------------------------------------------------
// Free queue

// Why a put of one of two buffers never fails: it fails only if slot 0 held
// a buffer when the put passed it and slot 1 held one later. Neither can be
// the buffer in hand, so both were the other one, which then went into slot
// 1 between the two looks. But the put that brought it there passed slot 0
// first and found a buffer in it, while one buffer was in our hand and the
// other in that put's. The argument needs as many slots as buffers and is
// made for two. It also needs the look at slot 1 to be no older than the
// move that put the other buffer into slot 0: the look at slot 0 acquires
// that put, which came after the other buffer left slot 1.
static_assert(STAGING_FRAME_COUNT == 2);

StagingFreeQueue::~StagingFreeQueue() {
  for (auto& slot : slots_) delete slot.exchange(nullptr, std::memory_order_acquire);
}

bool StagingFreeQueue::put(StagingFramePtr& frame) {
  QUORVI_ASSERT(frame != nullptr);
  for (auto& slot : slots_) {
    StagingFrame* empty = nullptr;
    // Release: the buffer's contents travel with it to the next taker.
    // Acquire on failure: see above.
    if (slot.compare_exchange_strong(empty, frame.get(), std::memory_order_release, std::memory_order_acquire)) {
      (void)frame.release();
      return true;
    }
  }
  return false;
}

StagingFramePtr StagingFreeQueue::take() { return StagingFramePtr(claim()); }

StagingFrame* StagingFreeQueue::claim() {
  for (auto& slot : slots_) {
    // Looked at first, so that takers meeting an empty queue do not write
    // to it.
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (StagingFrame* frame = slot.exchange(nullptr, std::memory_order_acquire)) return frame;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Conversion queue

namespace detail {
// A single-producer single-consumer ring of STAGING_FRAME_COUNT cells: the
// sender alone moves `tail`, the receiver alone moves `head`, and a cell is
// written only while the receiver is done with it.
struct ConversionQueueCore {
  static constexpr std::size_t CAPACITY = STAGING_FRAME_COUNT;

  ConversionQueueCore() = default;
  ConversionQueueCore(const ConversionQueueCore&) = delete;
  ConversionQueueCore& operator=(const ConversionQueueCore&) = delete;
  // Both ends are gone: nobody else reaches the cells.
  ~ConversionQueueCore() {
    for (std::size_t at = head.load(std::memory_order_relaxed); at != tail.load(std::memory_order_relaxed); ++at) {
      delete cells[at % CAPACITY];
    }
  }

  // Sender only.
  bool push(StagingFrame* frame) {
    const std::size_t at = tail.load(std::memory_order_relaxed);
    if (at - head.load(std::memory_order_acquire) == CAPACITY) return false;
    cells[at % CAPACITY] = frame;
    tail.store(at + 1, std::memory_order_release);
    return true;
  }

  // Receiver only.
  StagingFrame* pop() {
    const std::size_t at = head.load(std::memory_order_relaxed);
    if (at == tail.load(std::memory_order_acquire)) return nullptr;
    StagingFrame* frame = cells[at % CAPACITY];
    head.store(at + 1, std::memory_order_release);
    return frame;
  }

  void wake() {
    events.fetch_add(1, std::memory_order_release);
    events.notify_all();
  }

  std::array<StagingFrame*, CAPACITY> cells{};
  std::atomic<std::size_t> head{0};  // buffers taken so far
  std::atomic<std::size_t> tail{0};  // buffers sent so far
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};
  // Bumped after every send and when the sender goes; the blocking receive
  // waits on it (a futex: waking never blocks the waker).
  std::atomic<std::uint32_t> events{0};
};
}  // namespace detail

ConversionQueueSender::~ConversionQueueSender() { close(); }

quorvi::SendStatus ConversionQueueSender::try_send(StagingFramePtr& frame) {
  QUORVI_ASSERT(frame != nullptr);
  if (!core_ || !core_->receiver_alive.load(std::memory_order_acquire)) return quorvi::SendStatus::Closed;
  if (!core_->push(frame.get())) return quorvi::SendStatus::Full;
  (void)frame.release();
  core_->wake();
  return quorvi::SendStatus::Sent;
}

void ConversionQueueSender::close() {
  if (!core_) return;
  core_->sender_alive.store(false, std::memory_order_release);
  core_->wake();
  core_.reset();
}

ConversionQueueReceiver::~ConversionQueueReceiver() { close(); }

StagingFramePtr ConversionQueueReceiver::try_recv() {
  if (!core_) return nullptr;
  return StagingFramePtr(core_->pop());
}

StagingFramePtr ConversionQueueReceiver::recv_blocking() {
  if (!core_) return nullptr;
  for (;;) {
    const std::uint32_t seen = core_->events.load(std::memory_order_acquire);
    if (StagingFrame* frame = core_->pop()) return StagingFramePtr(frame);
    // What was sent before the sender went is visible once its going is.
    if (!core_->sender_alive.load(std::memory_order_acquire)) return StagingFramePtr(core_->pop());
    core_->events.wait(seen, std::memory_order_acquire);
  }
}

bool ConversionQueueReceiver::sender_gone() const {
  return !core_ || !core_->sender_alive.load(std::memory_order_acquire);
}

void ConversionQueueReceiver::close() {
  if (!core_) return;
  core_->receiver_alive.store(false, std::memory_order_release);
  core_.reset();
}

std::pair<ConversionQueueSender, ConversionQueueReceiver> make_conversion_queue() {
  auto core = std::make_shared<detail::ConversionQueueCore>();
  return {ConversionQueueSender(core), ConversionQueueReceiver(core)};
}

}  // namespace linux_screen_capture
