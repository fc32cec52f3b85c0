// A native frame sink written for the tests: it fills a
// NativeScreenFrameSinkHandle record with counting callbacks, answers the
// statuses a test chooses, records every call and closes the descriptors it
// is given (unless told to keep them open for inspection). Its callbacks are
// safe to call from any thread. Reused by the add-on tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/native_sink_handle.h"

namespace quorvi_test {

struct SinkCall {
  enum class Kind { Nv12, DmaBuf } kind = Kind::Nv12;
  std::string thread_name;
  // Nv12
  std::uint64_t len = 0;
  std::uint32_t width = 0, height = 0, y_stride = 0, uv_stride = 0;
  std::uint64_t timestamp_us = 0;
  std::uint64_t checksum = 0;  // FNV-1a of the bytes
  std::vector<std::uint8_t> bytes;  // copied only when keep_bytes is set
  // DmaBuf
  DmaBufFrameDescriptor descriptor{};
  std::int32_t fds[4] = {-1, -1, -1, -1};
  std::uint64_t fd_count = 0;
  bool fds_open_at_call = false;
  bool fds_cloexec = false;  // every given descriptor carries FD_CLOEXEC
};

struct TestSinkOptions {
  std::int32_t nv12_status = 1;
  std::int32_t dmabuf_status = 1;
  bool with_nv12 = true;
  bool with_dmabuf = true;
  bool close_fds = true;    // a well-behaved sink closes what it is given
  bool keep_bytes = false;  // copy NV12 bytes into the log
  bool checksum = true;     // hash the NV12 bytes; off, the sink only counts (benchmarks)
  std::uint32_t sleep_us = 0;  // a slow sink
};

class TestSink {
 public:
  explicit TestSink(TestSinkOptions options = {});
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  // The record as a sink module would publish it. Tests may break it on purpose.
  NativeScreenFrameSinkHandle& record() { return record_; }

  void set_statuses(std::int32_t nv12, std::int32_t dmabuf) {
    nv12_status_.store(nv12);
    dmabuf_status_.store(dmabuf);
  }

  int retains() const { return retains_.load(); }
  int releases() const { return releases_.load(); }
  std::vector<SinkCall> calls() const;
  std::size_t call_count() const;

 private:
  static void on_retain(void* context);
  static void on_release(void* context);
  static std::int32_t on_nv12(void* context, const std::uint8_t* data, std::uint64_t len, std::uint32_t width,
                              std::uint32_t height, std::uint32_t y_stride, std::uint32_t uv_stride,
                              std::uint64_t timestamp_us);
  static std::int32_t on_dmabuf(void* context, const DmaBufFrameDescriptor* descriptor, const std::int32_t* fds,
                                std::uint64_t fd_count);
  void record_call(SinkCall call);

  TestSinkOptions options_;
  NativeScreenFrameSinkHandle record_{};
  std::atomic<int> retains_{0};
  std::atomic<int> releases_{0};
  std::atomic<std::int32_t> nv12_status_;
  std::atomic<std::int32_t> dmabuf_status_;
  mutable std::mutex mutex_;
  std::vector<SinkCall> calls_;
};

}  // namespace quorvi_test
