// The binary interface of the NVIDIA CUDA driver and NVENC libraries as far as
// the probe uses it: entry point signatures, the 12.0 encode function list, the
// open-session parameter block and the codec GUIDs. Written from the published
// byte layout (64-bit, little-endian); every offset is checked at compile time
// because the driver reads these blocks by offset, not by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvi::nvenc {

using CudaResult = std::int32_t;  // 0 is success
using NvencStatus = std::int32_t; // 0 is success
using CudaDevice = std::int32_t;
using CudaContext = void*;
using EncoderHandle = void*;

struct NvencGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(NvencGuid) == 16);

// All four parts must agree; comparing the raw 16 bytes would do the same, but
// this keeps the match independent of any padding the compiler might choose.
constexpr bool same_guid(const NvencGuid& a, const NvencGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

inline constexpr NvencGuid H264_CODEC_GUID{0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
inline constexpr NvencGuid HEVC_CODEC_GUID{0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};

// libcuda.so.1
using CuInitFn = CudaResult (*)(unsigned int flags);
using CuDeviceGetCountFn = CudaResult (*)(std::int32_t* count);
using CuDeviceGetFn = CudaResult (*)(CudaDevice* device, std::int32_t ordinal);
using CuCtxCreateFn = CudaResult (*)(CudaContext* context, unsigned int flags, CudaDevice device);
using CuCtxDestroyFn = CudaResult (*)(CudaContext context);

struct NvencOpenSessionParams;
struct NvencFunctionList;

// libnvidia-encode.so.1
using NvEncodeApiGetMaxSupportedVersionFn = NvencStatus (*)(std::uint32_t* version);
using NvEncodeApiCreateInstanceFn = NvencStatus (*)(NvencFunctionList* functions);

// Members of the function list.
using GetEncodeGuidCountFn = NvencStatus (*)(EncoderHandle encoder, std::uint32_t* count);
using GetEncodeGuidsFn = NvencStatus (*)(EncoderHandle encoder, NvencGuid* guids, std::uint32_t capacity,
                                         std::uint32_t* written);
using DestroyEncoderFn = NvencStatus (*)(EncoderHandle encoder);
using OpenEncodeSessionExFn = NvencStatus (*)(NvencOpenSessionParams* params, EncoderHandle* encoder);

// API 12.0: major << 4 | minor, and the version words derived from it.
inline constexpr std::uint32_t NVENC_API_MAJOR = 12;
inline constexpr std::uint32_t NVENC_MIN_SUPPORTED_VERSION = 0xC0;
inline constexpr std::uint32_t NVENC_FUNCTION_LIST_VERSION = 0x7002000C;
inline constexpr std::uint32_t NVENC_OPEN_SESSION_PARAMS_VERSION = 0x7001000C;
inline constexpr std::uint32_t NVENC_DEVICE_TYPE_CUDA = 1;

// 2552 bytes: two 32-bit words, then 318 pointer slots of which the probe
// uses four. The rest are kept as opaque slots the library fills.
struct NvencFunctionList {
  std::uint32_t version;
  std::uint32_t reserved;
  void* unused_8;
  GetEncodeGuidCountFn get_encode_guid_count;
  void* unused_24[2];
  GetEncodeGuidsFn get_encode_guids;
  void* unused_48[22];
  DestroyEncoderFn destroy_encoder;
  void* unused_232;
  OpenEncodeSessionExFn open_encode_session_ex;
  void* unused_248[288];
};
static_assert(sizeof(NvencFunctionList) == 2552);
static_assert(offsetof(NvencFunctionList, version) == 0);
static_assert(offsetof(NvencFunctionList, reserved) == 4);
static_assert(offsetof(NvencFunctionList, get_encode_guid_count) == 16);
static_assert(offsetof(NvencFunctionList, get_encode_guids) == 40);
static_assert(offsetof(NvencFunctionList, destroy_encoder) == 224);
static_assert(offsetof(NvencFunctionList, open_encode_session_ex) == 240);

// 1552 bytes, zero apart from the five leading fields.
struct NvencOpenSessionParams {
  std::uint32_t version;
  std::uint32_t device_type;
  void* device;
  void* reserved;
  std::uint32_t api_version;
  std::uint32_t reserved_28[253];
  void* reserved_1040[64];
};
static_assert(sizeof(NvencOpenSessionParams) == 1552);
static_assert(offsetof(NvencOpenSessionParams, version) == 0);
static_assert(offsetof(NvencOpenSessionParams, device_type) == 4);
static_assert(offsetof(NvencOpenSessionParams, device) == 8);
static_assert(offsetof(NvencOpenSessionParams, reserved) == 16);
static_assert(offsetof(NvencOpenSessionParams, api_version) == 24);

} // namespace quorvi::nvenc
