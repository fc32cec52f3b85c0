// The records and channels through which a PipeWire stream's threads and
// its owner talk: the stop Command and its loop-attached channel, the ready
// report, the two staging buffers with the endpoints of their queues
// (staging_queues.h), the conversion-queue drop counter, the
// DroppedFramesCallback and UserData.
//
// Threads: the owner (open / drop), the loop thread, PipeWire's real-time
// data thread (buffer callback) and the conversion thread. Everything the
// data thread touches here is lock-free and allocation-free.
#pragma once

#include <pipewire/loop.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/staging_queues.h"
#include "quorvi/anonymous_mapping.h"
#include "quorvi/channel.h"

namespace linux_screen_capture {

// ---------------------------------------------------------------------------
// Command channel: stop requests into the loop thread.

struct Command {};

namespace detail {
struct CommandCore;
}

// Any thread; never blocks. Copies share the channel.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandCore> core) : core_(std::move(core)) {}
  // Queues the command and wakes the loop when attached. Closed once the
  // receiving end is gone (the command is then dropped).
  quorvi::SendStatus send(Command command);

 private:
  std::shared_ptr<detail::CommandCore> core_;
};

// Lives on the loop thread. Commands sent before attach stay queued and are
// handled as soon as the loop runs; every queued command is handled in one
// pass on the loop thread.
class CommandReceiver {
 public:
  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<detail::CommandCore> core) : core_(std::move(core)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  // Loop thread only. Adds an event source to `loop` (borrowed; must outlive
  // the attachment) whose handler calls `on_command` once per command.
  bool attach(pw_loop* loop, std::function<void()> on_command);
  // Loop thread only. Removes the event source; later commands are ignored.
  void detach();

 private:
  std::shared_ptr<detail::CommandCore> core_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel();

// ---------------------------------------------------------------------------
// Ready report: one boolean from the loop thread to open, capacity 1.

using ReadySender = quorvi::Sender<bool>;
using ReadyReceiver = quorvi::Receiver<bool>;
std::pair<ReadySender, ReadyReceiver> make_ready_report();

// ---------------------------------------------------------------------------
// Staging buffers.

// One staging buffer and the picture it holds. Made only by open; its byte
// buffer never changes length, so moving it between threads never allocates.
// Its address space is reserved from construction on but no page is
// resident until commit: a capture whose buffers are DMA-BUFs never pays for
// it. Only the buffer's current holder may commit or release it.
struct StagingFrame {
  explicit StagingFrame(std::size_t size);
  StagingFrame(const StagingFrame&) = delete;
  StagingFrame& operator=(const StagingFrame&) = delete;

  std::span<std::uint8_t> bytes() { return mapping_.bytes(); }
  std::span<const std::uint8_t> bytes() const { return mapping_.bytes(); }

  // Makes every page resident (written), so that the real-time thread never
  // takes a page fault filling the buffer. Bytes never written since the
  // last release read zero.
  void commit();
  // Gives the pages back to the kernel; they read zero when touched again.
  void release();
  bool committed() const { return committed_; }

  std::size_t copied_len = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // SPA video format id

 private:
  quorvi::AnonymousMapping mapping_;
  bool committed_ = false;
};

// nv12 = bytes_per_buffer; min(8 * ceil(nv12 / 3), LINUX_FRAME_BYTES_MAX).
std::size_t staging_size_for(std::size_t bytes_per_buffer);

// What the lifecycle error of a broken staging invariant says.
inline constexpr std::string_view STAGING_FAULT_DETAIL = "staging set invariant broken";

// A lifecycle error that a capture sends at most once. It counts as sent
// only once the callback has returned: a callback that threw (its queue
// could not take the event) leaves it for the next call, so a report that
// did not go out is never taken for one that did. Any thread but the data
// thread; a call that meets another one sending leaves it to that one.
class LifecycleErrorOnce {
 public:
  // Never throws.
  void send(const LifecycleCallback& lifecycle, std::string_view detail) noexcept;

 private:
  static constexpr std::uint8_t UNSENT = 0;
  static constexpr std::uint8_t SENDING = 1;
  static constexpr std::uint8_t SENT = 2;
  std::atomic<std::uint8_t> state_{UNSENT};
};

// A broken invariant of the staging set: a give-back that the free queue
// refused, or more buffers coming back than the set was made with. No input
// reaches one. The thread that meets one sets the buffer in hand aside,
// raises the fault here and goes on with the buffers that circulate; the
// capture reports it once, as a lifecycle "error" with STAGING_FAULT_DETAIL.
class StagingFault {
 public:
  // Any thread; lock-free. True for the set's first fault.
  bool raise() { return !raised_.exchange(true, std::memory_order_acq_rel); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Any thread but the data thread; never throws. Once a fault is raised,
  // sends the lifecycle error through `lifecycle` unless it has gone out.
  void report(const LifecycleCallback& lifecycle) noexcept;

 private:
  std::atomic<bool> raised_{false};
  LifecycleErrorOnce report_;
};

// The loop thread's side, kept in UserData: the free queue, shared with the
// conversion thread; the only sender of the conversion queue, the data
// thread's; the set's fault record; and the reserve, the loop thread's own,
// which holds the buffers taken out of circulation with their pages given
// back.
struct StagingRtEndpoints {
  std::shared_ptr<StagingFreeQueue> free_queue;
  ConversionQueueSender convert_tx;
  std::shared_ptr<StagingFault> fault;
  std::vector<StagingFramePtr> reserve;  // loop thread only
};

// Loop thread. Commits every buffer of the reserve and puts it on the free
// queue. Buffers in circulation are always committed, so afterwards every
// buffer the real-time thread can take is. A buffer the free queue refuses
// is freed and raises the fault.
void commit_staging(StagingRtEndpoints& staging);

// Loop thread. Takes the buffers now on the free queue out of circulation
// and gives their pages back. A buffer held elsewhere at that moment (the
// buffer callback's, queued for conversion or being converted) is left
// alone and comes back to the free queue still committed, for a later call.
// True once the whole set is in the reserve; a buffer beyond the set is
// freed and raises the fault.
bool release_staging(StagingRtEndpoints& staging);

// The conversion thread's side.
struct StagingWorkerEndpoints {
  ConversionQueueReceiver convert_rx;
  std::shared_ptr<StagingFreeQueue> free_queue;
  std::shared_ptr<StagingFault> fault;
};

// The two staging buffers of `staging_size` bytes, reserved but not yet
// committed, in the loop thread's reserve (the free queue starts empty), and
// both sides' endpoints. Allocates everything a stream will ever stage.
struct StagingSet {
  StagingRtEndpoints rt;
  StagingWorkerEndpoints worker;
};
StagingSet make_staging_set(std::size_t staging_size);

// ---------------------------------------------------------------------------

// Called on the conversion thread with the pool's dropped-frame total.
using DroppedFramesCallback = std::shared_ptr<const std::function<void(std::uint64_t)>>;

using DropCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The negotiated format as the buffer callback sees it: one consistent set.
struct NegotiatedFormat {
  std::uint64_t modifier = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
  friend bool operator==(const NegotiatedFormat&, const NegotiatedFormat&) = default;
};

// Written only by the loop thread (format listener), read by the data
// thread. A sequence lock: the reader never sees a torn set and never waits
// for the writer (a read that meets a store answers nothing and the reader
// keeps what it had until a later read); the writer never waits at all.
class NegotiatedFormatCell {
 public:
  void store(const NegotiatedFormat& value);  // single writer
  // Any thread, lock-free, one attempt: the set, or nothing when a store was
  // in progress or ended during the read.
  std::optional<NegotiatedFormat> try_load() const;
  // The writer's thread only, where no store is ever in progress.
  NegotiatedFormat load_on_writer() const;

 private:
  friend struct NegotiatedFormatCellProbe;  // tests hold a store between its halves
  std::uint32_t begin_store();
  void write_fields(const NegotiatedFormat& value);
  void end_store(std::uint32_t begun);

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint64_t> modifier_{0};
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};
  std::atomic<std::uint32_t> format_{0};
};

// How the buffer callback asks the loop thread for the staging set while
// the negotiated format's buffers should all be DMA-BUFs and one still needs
// a copy (a producer that sends memory anyway, or a DMA-BUF whose planes
// cannot be handed on). Asking is open only while the set is out of
// circulation; the one call that closes it signals `event` on `loop`, so a
// need is heard once, and the frames until the answer are dropped. The same
// event tells the loop thread of a staging fault met on the data thread.
struct StagingRequest {
  std::atomic<bool> open{false};
  // Set on the loop thread before the stream has any buffer, cleared after
  // its last; absent in tests that drive the callback without a loop.
  pw_loop* loop = nullptr;
  spa_source* event = nullptr;

  // REAL-TIME: one atomic exchange and, once per opening, a signal.
  void ask();
  // REAL-TIME: wakes the loop thread's handler of `event`, when there is one.
  void signal() const;
};

// Per-stream record of the stream's listeners; owned by the loop thread
// from listener registration until the listener is gone.
struct UserData {
  UserData(StagingRtEndpoints staging_endpoints, FrameCallback callback, std::shared_ptr<LinuxFrameBufferPool> frame_pool,
           DropCounter dropped)
      : staging(std::move(staging_endpoints)),
        frame_callback(std::move(callback)),
        pool(std::move(frame_pool)),
        convert_queue_dropped(std::move(dropped)) {}
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;

  StagingRtEndpoints staging;
  StagingRequest staging_request;
  FrameCallback frame_callback;
  std::shared_ptr<LinuxFrameBufferPool> pool;
  DropCounter convert_queue_dropped;
  NegotiatedFormatCell negotiated;  // modifier, width, height, format
  // The buffer callback's own: the last set it read whole.
  NegotiatedFormat last_read;
  // The buffer callback's own: a staging buffer the free queue refused,
  // kept out of circulation until the stream ends (freeing it there would
  // call the allocator on the real-time thread).
  StagingFramePtr refused_staging;
};

// Relaxed add; the old value must stay below 2^63 - 1.
void count_convert_queue_drop(std::atomic<std::uint64_t>& counter);

}  // namespace linux_screen_capture
