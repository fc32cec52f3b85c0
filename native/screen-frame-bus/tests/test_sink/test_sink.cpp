/*
 * Implements a sink that publishes a record of C-style callbacks and logs what comes through them.
 * The constructor fills the record with static functions and its own address as context, which the
 * callbacks cast back to reach the object. Both enqueue callbacks build a SinkCall, append it to a
 * log guarded by a mutex, sleep if asked and then answer the status currently set.
 */
#include "test_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quorvi/thread_name.h"

namespace quorvi_test {

TestSink::TestSink(TestSinkOptions options)
    : options_(options), nv12_status_(options.nv12_status), dmabuf_status_(options.dmabuf_status) {
  record_.magic = screen_frame_bus::NATIVE_FRAME_SINK_MAGIC;
  record_.version = screen_frame_bus::NATIVE_FRAME_SINK_VERSION;
  // Callbacks reach the object through this raw address, so the sink must outlive every reference
  // adopted from the record.
  record_.context = this;
  record_.retain = &TestSink::on_retain;
  record_.release = &TestSink::on_release;
  // A kind switched off in the options is published as a null callback, which lets tests cover
  // sinks that lack it.
  record_.enqueue_nv12_copy = options.with_nv12 ? &TestSink::on_nv12 : nullptr;
  record_.enqueue_dmabuf = options.with_dmabuf ? &TestSink::on_dmabuf : nullptr;
}

TestSink::~TestSink() = default;

void TestSink::on_retain(void* context) { static_cast<TestSink*>(context)->retains_.fetch_add(1); }
void TestSink::on_release(void* context) { static_cast<TestSink*>(context)->releases_.fetch_add(1); }

std::int32_t TestSink::on_nv12(void* context, const std::uint8_t* data, std::uint64_t len, std::uint32_t width,
                               std::uint32_t height, std::uint32_t y_stride, std::uint32_t uv_stride,
                               std::uint64_t timestamp_us) {
  auto* self = static_cast<TestSink*>(context);
  SinkCall call;
  call.kind = SinkCall::Kind::Nv12;
  call.thread_name = quorvi::current_thread_name();
  call.len = len;
  call.width = width;
  call.height = height;
  call.y_stride = y_stride;
  call.uv_stride = uv_stride;
  call.timestamp_us = timestamp_us;
  if (self->options_.checksum) {
    std::uint64_t hash = 1469598103934665603ULL;
    // Each byte is xored in before the multiplication, and the unsigned product wraps at 64 bits
    // by design. With len 0 the checksum stays at its starting value.
    for (std::uint64_t i = 0; i < len; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
    call.checksum = hash;
  }
  if (self->options_.keep_bytes) call.bytes.assign(data, data + len);
  // Logged before the sleep, so another thread can see the call while this one waits; the lock is
  // not held meanwhile.
  self->record_call(std::move(call));
  if (self->options_.sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(self->options_.sleep_us));
  return self->nv12_status_.load();
}

std::int32_t TestSink::on_dmabuf(void* context, const DmaBufFrameDescriptor* descriptor, const std::int32_t* fds,
                                 std::uint64_t fd_count) {
  auto* self = static_cast<TestSink*>(context);
  SinkCall call;
  call.kind = SinkCall::Kind::DmaBuf;
  call.thread_name = quorvi::current_thread_name();
  call.descriptor = *descriptor;
  call.fd_count = fd_count;
  bool all_open = true;
  bool all_cloexec = true;
  // Reads four entries whatever fd_count says, so the caller must pass an array of four. Only the
  // first fd_count are probed, so a -1 in an unused entry does not clear the flags.
  for (int i = 0; i < 4; ++i) {
    call.fds[i] = fds[i];
    if (static_cast<std::uint64_t>(i) >= fd_count) continue;
    // F_GETFD fails on a descriptor that is not open, which counts against both flags.
    const int flags = fcntl(fds[i], F_GETFD);
    if (flags < 0) all_open = false;
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) all_cloexec = false;
  }
  call.fds_open_at_call = all_open;
  call.fds_cloexec = all_cloexec;
  // Closing follows the probe, which needs the descriptors open, and precedes the logging, so
  // whoever sees the call in the log finds them already closed.
  if (self->options_.close_fds) {
    for (std::uint64_t i = 0; i < fd_count && i < 4; ++i) close(fds[i]);
  }
  self->record_call(std::move(call));
  if (self->options_.sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(self->options_.sleep_us));
  return self->dmabuf_status_.load();
}

void TestSink::record_call(SinkCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Hands out a copy made under the lock, so a test can read it while callbacks go on appending.
std::vector<SinkCall> TestSink::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t TestSink::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace quorvi_test
