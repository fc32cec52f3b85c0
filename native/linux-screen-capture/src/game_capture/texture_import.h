// Importing the hook's texture in the current import mode: validation of its
// DMA-BUF layout, the read-only mapping of the host-mapped mode, and the
// fallback ladder that steps the mode down after a failed import.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "frame_buffer_pool.h"
#include "game_capture/diagnostics.h"
#include "game_capture/messages.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "quorvi/anonymous_mapping.h"
#include "quorvi/unique_fd.h"

namespace linux_screen_capture::game_capture {

inline constexpr std::uint64_t DRM_FORMAT_MOD_INVALID = 0x00ffffffffffffffULL;

// Four printable characters ("XR24"), else "0x" and eight hex digits.
std::string fourcc_to_string(std::uint32_t fourcc);
// "INVALID" for DRM_FORMAT_MOD_INVALID, else "0x" and sixteen hex digits.
std::string texture_modifier_text(std::uint64_t modifier);

// The BGRA staging picture of a host-mapped texture. Its bytes are reserved
// when the texture is imported, so that memory the hook's size asks for and
// that is not there refuses the texture, but they are not touched: a
// conversion writes every byte before it reads one, and an import must cost
// nothing that grows with the picture (a hook can send textures back to back
// while the server is asked to stop). A mapping of its own, so that no page
// is resident before the first conversion and all go back with the picture.
class StagingPicture {
 public:
  StagingPicture() = default;
  // Throws std::bad_alloc.
  explicit StagingPicture(std::size_t size) : mapping_(size) {}
  // The moved-from picture is left empty.
  StagingPicture(StagingPicture&& other) noexcept = default;
  StagingPicture& operator=(StagingPicture&& other) noexcept = default;
  StagingPicture(const StagingPicture&) = delete;
  StagingPicture& operator=(const StagingPicture&) = delete;
  ~StagingPicture() = default;

  std::size_t size() const { return mapping_.size(); }
  std::uint8_t* data() { return mapping_.data(); }
  const std::uint8_t* data() const { return mapping_.data(); }
  std::uint8_t operator[](std::size_t i) const { return mapping_.data()[i]; }
  std::span<const std::uint8_t> bytes() const { return mapping_.bytes(); }

 private:
  quorvi::AnonymousMapping mapping_;
};

// The texture in use: owns its plane descriptors, and in the host-mapped
// mode its read-only mapping and its share of the NV12 pool. Move-only;
// destruction is the release (unmap, then close the planes).
class MappedTexture {
 public:
  MappedTexture() = default;
  MappedTexture(MappedTexture&& other) noexcept;
  MappedTexture& operator=(MappedTexture&& other) noexcept;
  MappedTexture(const MappedTexture&) = delete;
  MappedTexture& operator=(const MappedTexture&) = delete;
  ~MappedTexture();

  void release();

  StagingPicture staging;
  std::array<std::int32_t, MAX_PLANES> plane_fds{-1, -1, -1, -1};
  std::uint32_t plane_count = 0;
  std::array<std::int32_t, MAX_PLANES> strides{};
  std::array<std::int32_t, MAX_PLANES> offsets{};
  std::uint64_t stride = 0;
  std::uint64_t offset = 0;
  std::uint64_t modifier = 0;
  const std::uint8_t* map_addr = nullptr;
  std::uint64_t map_len = 0;
  std::shared_ptr<LinuxFrameBufferPool> pool;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;
  std::uint32_t color_space = 0;
  bool flip = false;
  bool zero_copy = true;

 private:
  void take_from(MappedTexture& other) noexcept;
};

// The DMA-BUF part of a frame made from `texture`: its plane descriptors,
// borrowed for as long as the texture stays current, and their layout.
VideoFrameDmaBuf dmabuf_part_of(const MappedTexture& texture);

// What an import may touch, all borrowed for the call.
struct ImportContext {
  GameCaptureImportState& state;
  const SharedGameCaptureDiagnostics& diagnostics;
  const LifecycleCallback& lifecycle;
  int client_socket;
  std::optional<MappedTexture>& current;
};

// Takes ownership of `fds` (the message's four descriptor slots): on success
// they belong to the new current texture, on failure they are closed.
void import_texture(const TextureDataMessage& message, std::array<quorvi::UniqueFd, MAX_PLANES> fds,
                    const ImportContext& context);

}  // namespace linux_screen_capture::game_capture
