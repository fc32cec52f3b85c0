#include "pipewire_stream/stream_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <utility>

#include "quorvi/assertion.h"

namespace linux_screen_capture {

// ---------------------------------------------------------------------------
// Command channel

namespace detail {
struct CommandCore {
  std::mutex mutex;  // never held by the data thread; held only briefly
  pw_loop* loop = nullptr;
  spa_source* source = nullptr;
  std::uint64_t pending = 0;
  bool receiver_alive = true;
  std::function<void()> on_command;
};
}  // namespace detail

namespace {
// Runs on the loop thread when the event source is signalled.
void on_command_event(void* data, std::uint64_t /*count*/) {
  auto* core = static_cast<detail::CommandCore*>(data);
  std::uint64_t pending;
  std::function<void()> handler;
  {
    std::lock_guard lock(core->mutex);
    pending = std::exchange(core->pending, 0);
    handler = core->on_command;
  }
  for (std::uint64_t i = 0; i < pending && handler; ++i) handler();
}
}  // namespace

quorvi::SendStatus CommandSender::send(Command /*command*/) {
  if (!core_) return quorvi::SendStatus::Closed;
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver_alive) return quorvi::SendStatus::Closed;
  ++core_->pending;
  // Signalling writes to an eventfd: it never blocks and is safe from any
  // thread while the source exists, which the mutex guarantees.
  if (core_->source != nullptr) pw_loop_signal_event(core_->loop, core_->source);
  return quorvi::SendStatus::Sent;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    if (core_) {
      detach();
    }
    core_ = std::move(other.core_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() {
  if (!core_) return;
  detach();
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
}

bool CommandReceiver::attach(pw_loop* loop, std::function<void()> on_command) {
  QUORVI_ASSERT(core_ != nullptr);
  std::lock_guard lock(core_->mutex);
  QUORVI_ASSERT(core_->source == nullptr);
  spa_source* source = pw_loop_add_event(loop, on_command_event, core_.get());
  if (source == nullptr) return false;
  core_->loop = loop;
  core_->source = source;
  core_->on_command = std::move(on_command);
  if (core_->pending > 0) pw_loop_signal_event(loop, source);
  return true;
}

void CommandReceiver::detach() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->source != nullptr) pw_loop_destroy_source(core_->loop, core_->source);
  core_->source = nullptr;
  core_->loop = nullptr;
  core_->on_command = nullptr;
  core_->receiver_alive = false;
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto core = std::make_shared<detail::CommandCore>();
  return {CommandSender(core), CommandReceiver(core)};
}

std::pair<ReadySender, ReadyReceiver> make_ready_report() { return quorvi::make_channel<bool>(1); }

// ---------------------------------------------------------------------------
// Staging buffers

// A mapping of its own rather than the heap: its pages can be given back and
// taken again whole, and none of them is resident before it is first written.
StagingFrame::StagingFrame(std::size_t size) : mapping_(size) { QUORVI_ASSERT(size > 0); }

void StagingFrame::commit() {
  if (committed_) return;
  // A write per page makes the kernel provide each one now, still zero,
  // instead of one fault per page of a picture on the real-time thread.
  const std::size_t page = quorvi::page_size();
  volatile std::uint8_t* bytes = mapping_.data();
  for (std::size_t at = 0; at < mapping_.mapped_size(); at += page) bytes[at] = 0;
  committed_ = true;
}

void StagingFrame::release() {
  if (!committed_) return;
  // Private anonymous pages are freed at once and read zero afterwards. A
  // refusal leaves them resident, which is only a cost: the frame then
  // still counts as committed.
  if (::madvise(mapping_.data(), mapping_.mapped_size(), MADV_DONTNEED) == 0) committed_ = false;
}

std::size_t staging_size_for(std::size_t bytes_per_buffer) {
  const std::uint64_t nv12_bytes = bytes_per_buffer;
  const std::uint64_t bgra_bytes = 8 * ((nv12_bytes + 2) / 3);
  QUORVI_ASSERT(bgra_bytes >= nv12_bytes);
  return static_cast<std::size_t>(std::min<std::uint64_t>(bgra_bytes, LINUX_FRAME_BYTES_MAX));
}

StagingSet make_staging_set(std::size_t staging_size) {
  auto free_queue = std::make_shared<StagingFreeQueue>();
  auto fault = std::make_shared<StagingFault>();
  auto [convert_tx, convert_rx] = make_conversion_queue();
  std::vector<StagingFramePtr> reserve;
  reserve.reserve(STAGING_FRAME_COUNT);
  for (std::size_t i = 0; i < STAGING_FRAME_COUNT; ++i) reserve.push_back(std::make_unique<StagingFrame>(staging_size));
  return StagingSet{StagingRtEndpoints{free_queue, std::move(convert_tx), fault, std::move(reserve)},
                    StagingWorkerEndpoints{std::move(convert_rx), free_queue, fault}};
}

void commit_staging(StagingRtEndpoints& staging) {
  for (StagingFramePtr& frame : staging.reserve) {
    frame->commit();
    // Only a buffer beyond the set finds no slot; it goes.
    if (!staging.free_queue->put(frame)) (void)staging.fault->raise();
  }
  staging.reserve.clear();
}

bool release_staging(StagingRtEndpoints& staging) {
  // What the free queue hands out belongs to this thread alone until it is
  // put back: nobody else can be writing or reading it.
  while (StagingFramePtr frame = staging.free_queue->take()) {
    if (staging.reserve.size() == STAGING_FRAME_COUNT) {
      (void)staging.fault->raise();  // beyond the set: it goes
      continue;
    }
    frame->release();
    staging.reserve.push_back(std::move(frame));  // within the capacity made for the set
  }
  return staging.reserve.size() == STAGING_FRAME_COUNT;
}

void LifecycleErrorOnce::send(const LifecycleCallback& lifecycle, std::string_view detail) noexcept {
  std::uint8_t expected = UNSENT;
  if (!state_.compare_exchange_strong(expected, SENDING, std::memory_order_acq_rel)) return;
  try {
    if (lifecycle) (*lifecycle)(LIFECYCLE_KIND_ERROR, detail);
  } catch (...) {
    state_.store(UNSENT, std::memory_order_release);
    return;
  }
  state_.store(SENT, std::memory_order_release);
}

void StagingFault::report(const LifecycleCallback& lifecycle) noexcept {
  if (raised()) report_.send(lifecycle, STAGING_FAULT_DETAIL);
}

void StagingRequest::ask() {
  if (open.exchange(false, std::memory_order_acq_rel)) signal();
}

void StagingRequest::signal() const {
  if (loop != nullptr && event != nullptr) pw_loop_signal_event(loop, event);
}

// ---------------------------------------------------------------------------

// A sequence lock written with ordered atomics only (no fences): the odd
// sequence cannot pass the release stores of the fields, and a reader whose
// acquire load saw any field of a newer write then sees the sequence move.
void NegotiatedFormatCell::store(const NegotiatedFormat& value) {
  const std::uint32_t begun = begin_store();
  write_fields(value);
  end_store(begun);
}

std::uint32_t NegotiatedFormatCell::begin_store() {
  const std::uint32_t seq = sequence_.load(std::memory_order_relaxed);
  QUORVI_ASSERT((seq & 1u) == 0);  // one writer, one store at a time
  sequence_.store(seq + 1, std::memory_order_relaxed);  // odd: being written
  return seq;
}

void NegotiatedFormatCell::write_fields(const NegotiatedFormat& value) {
  modifier_.store(value.modifier, std::memory_order_release);
  width_.store(value.width, std::memory_order_release);
  height_.store(value.height, std::memory_order_release);
  format_.store(value.format, std::memory_order_release);
}

void NegotiatedFormatCell::end_store(std::uint32_t begun) { sequence_.store(begun + 2, std::memory_order_release); }

std::optional<NegotiatedFormat> NegotiatedFormatCell::try_load() const {
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  // A writer preempted mid-store must not hold a real-time reader: this
  // read is given up, not retried.
  if ((before & 1u) != 0) return std::nullopt;
  NegotiatedFormat value{modifier_.load(std::memory_order_acquire), width_.load(std::memory_order_acquire),
                         height_.load(std::memory_order_acquire), format_.load(std::memory_order_acquire)};
  if (sequence_.load(std::memory_order_relaxed) != before) return std::nullopt;
  return value;
}

NegotiatedFormat NegotiatedFormatCell::load_on_writer() const {
  const auto value = try_load();
  QUORVI_ASSERT(value.has_value());
  return *value;
}

void count_convert_queue_drop(std::atomic<std::uint64_t>& counter) {
  const std::uint64_t old = counter.fetch_add(1, std::memory_order_relaxed);
  QUORVI_ASSERT(old < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace linux_screen_capture
