// The native frame sink binary interface: the 80-byte record a sink module
// outside the add-on describes itself with, the 80-byte DMA-BUF frame
// descriptor, and the add-on's retained copy of a validated record.
// Little-endian, LP64; the layouts must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "quorvi/unique_fd.h"

extern "C" {

struct DmaBufFrameDescriptor {
  std::uint8_t plane_count;  // 1 to 4
  std::uint8_t reserved[3];
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fourcc;
  std::uint64_t modifier;
  std::uint32_t strides[4];
  std::uint32_t offsets[4];
  std::uint8_t device_uuid[16];  // zeros when the frame names no device
  std::uint64_t timestamp_us;
};

typedef void (*NativeSinkRetainFn)(void* context);
typedef void (*NativeSinkReleaseFn)(void* context);
// `data` is valid only during the call.
typedef std::int32_t (*NativeSinkEnqueueNv12Fn)(void* context, const std::uint8_t* data, std::uint64_t len,
                                                std::uint32_t width, std::uint32_t height, std::uint32_t y_stride,
                                                std::uint32_t uv_stride, std::uint64_t timestamp_us);
// The first `fd_count` entries of `fds` are open descriptors that belong to
// the sink from the moment of the call, whatever it answers; the rest are -1.
typedef std::int32_t (*NativeSinkEnqueueDmabufFn)(void* context, const DmaBufFrameDescriptor* descriptor,
                                                  const std::int32_t* fds, std::uint64_t fd_count);

struct NativeScreenFrameSinkHandle {
  std::uint32_t magic;    // NATIVE_FRAME_SINK_MAGIC
  std::uint32_t version;  // NATIVE_FRAME_SINK_VERSION
  void* context;
  NativeSinkRetainFn retain;
  NativeSinkReleaseFn release;
  NativeSinkEnqueueNv12Fn enqueue_nv12_copy;  // null: takes no CPU frames
  std::uint64_t reserved0[2];
  NativeSinkEnqueueDmabufFn enqueue_dmabuf;  // null: takes no DMA-BUF frames
  std::uint64_t reserved1[2];
};

}  // extern "C"

static_assert(sizeof(void*) == 8, "the sink ABI is LP64");
static_assert(sizeof(NativeScreenFrameSinkHandle) == 80 && alignof(NativeScreenFrameSinkHandle) == 8);
static_assert(offsetof(NativeScreenFrameSinkHandle, magic) == 0);
static_assert(offsetof(NativeScreenFrameSinkHandle, version) == 4);
static_assert(offsetof(NativeScreenFrameSinkHandle, context) == 8);
static_assert(offsetof(NativeScreenFrameSinkHandle, retain) == 16);
static_assert(offsetof(NativeScreenFrameSinkHandle, release) == 24);
static_assert(offsetof(NativeScreenFrameSinkHandle, enqueue_nv12_copy) == 32);
static_assert(offsetof(NativeScreenFrameSinkHandle, reserved0) == 40);
static_assert(offsetof(NativeScreenFrameSinkHandle, enqueue_dmabuf) == 56);
static_assert(offsetof(NativeScreenFrameSinkHandle, reserved1) == 64);
static_assert(sizeof(DmaBufFrameDescriptor) == 80 && alignof(DmaBufFrameDescriptor) == 8);
static_assert(offsetof(DmaBufFrameDescriptor, plane_count) == 0);
static_assert(offsetof(DmaBufFrameDescriptor, width) == 4);
static_assert(offsetof(DmaBufFrameDescriptor, height) == 8);
static_assert(offsetof(DmaBufFrameDescriptor, fourcc) == 12);
static_assert(offsetof(DmaBufFrameDescriptor, modifier) == 16);
static_assert(offsetof(DmaBufFrameDescriptor, strides) == 24);
static_assert(offsetof(DmaBufFrameDescriptor, offsets) == 40);
static_assert(offsetof(DmaBufFrameDescriptor, device_uuid) == 56);
static_assert(offsetof(DmaBufFrameDescriptor, timestamp_us) == 72);

namespace screen_frame_bus {

inline constexpr std::uint32_t NATIVE_FRAME_SINK_MAGIC = 0x46585348;  // "HSXF" in memory
inline constexpr std::uint32_t NATIVE_FRAME_SINK_VERSION = 2;

// A sink's answer to one frame.
enum class FrameSinkStatus : std::uint8_t { Accepted = 0, Coalesced = 1, Rejected = 2 };

// An owned list of plane descriptors. Up to four live inline, so handing a
// frame's planes to a sink allocates nothing; a longer list (refused by
// every consumer) still works, on the heap.
using PlaneFdList = boost::container::small_vector<quorvi::UniqueFd, 4>;

// 1 is Accepted, 2 Coalesced, anything else Rejected.
constexpr FrameSinkStatus map_native_status(std::int32_t status) {
  return status == 1 ? FrameSinkStatus::Accepted
                     : status == 2 ? FrameSinkStatus::Coalesced : FrameSinkStatus::Rejected;
}

// The add-on's own copy of a validated record. It stands for exactly one
// retain and answers for exactly one release (on destruction). Move-only;
// share it with std::shared_ptr.
class NativeScreenFrameSinkHandleRef {
 public:
  // Borrows `handle` for the call. Valid record (magic, version 2, non-null
  // context): retain(context) runs, then the 80 bytes are copied. Otherwise
  // nothing is called and nothing is returned.
  static std::optional<NativeScreenFrameSinkHandleRef> retain_ref(const NativeScreenFrameSinkHandle* handle);

  NativeScreenFrameSinkHandleRef(NativeScreenFrameSinkHandleRef&& other) noexcept;
  NativeScreenFrameSinkHandleRef& operator=(NativeScreenFrameSinkHandleRef&&) = delete;
  NativeScreenFrameSinkHandleRef(const NativeScreenFrameSinkHandleRef&) = delete;
  NativeScreenFrameSinkHandleRef& operator=(const NativeScreenFrameSinkHandleRef&) = delete;
  ~NativeScreenFrameSinkHandleRef();

  // `data` is borrowed for the call. A null callback answers Rejected.
  FrameSinkStatus enqueue_nv12_copy(const std::uint8_t* data, std::uint64_t len, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t y_stride, std::uint32_t uv_stride,
                                    std::uint64_t timestamp_us) const;

  // Takes ownership of `fds`. The sink is called only with a callback and
  // 1 to 4 descriptors matching plane_count; then the descriptors pass to
  // it. Otherwise every descriptor is closed and the answer is Rejected.
  FrameSinkStatus enqueue_dmabuf_take_fds(const DmaBufFrameDescriptor& descriptor, PlaneFdList fds) const;

  const NativeScreenFrameSinkHandle& record() const { return record_; }
  bool accepts_cpu_frames() const { return record_.enqueue_nv12_copy != nullptr; }
  bool accepts_dmabuf_frames() const { return record_.enqueue_dmabuf != nullptr; }

 private:
  explicit NativeScreenFrameSinkHandleRef(const NativeScreenFrameSinkHandle& record) : record_(record) {}
  static bool is_valid(const NativeScreenFrameSinkHandle& record);

  NativeScreenFrameSinkHandle record_;
  bool owns_ = true;
};

}  // namespace screen_frame_bus
