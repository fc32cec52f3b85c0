#include "game_capture/texture_import.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "pipewire_stream/video_frame.h"

namespace linux_screen_capture::game_capture {
namespace {

constexpr std::uint32_t fourcc_code(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 |
         static_cast<std::uint32_t>(d) << 24;
}

struct AcceptedFormat {
  std::uint32_t fourcc;
  // 4 or 1 (NV12) times the width; 0 when refused by the zero-copy modes.
  std::uint32_t zero_copy_bytes_per_pixel;
  // 0 when refused by the host-mapped mode.
  std::uint32_t host_mapped_bytes_per_pixel;
};

constexpr std::uint32_t NV12 = fourcc_code('N', 'V', '1', '2');

constexpr std::array<AcceptedFormat, 13> ACCEPTED_FORMATS{{
    {fourcc_code('X', 'R', '2', '4'), 4, 4},
    {fourcc_code('A', 'R', '2', '4'), 4, 4},
    {fourcc_code('X', 'B', '2', '4'), 4, 4},
    {fourcc_code('A', 'B', '2', '4'), 4, 4},
    {fourcc_code('X', 'R', '3', '0'), 4, 4},
    {fourcc_code('A', 'R', '3', '0'), 4, 4},
    {fourcc_code('X', 'B', '3', '0'), 4, 4},
    {fourcc_code('A', 'B', '3', '0'), 4, 4},
    {NV12, 1, 0},
    {fourcc_code('X', 'B', '4', '8'), 0, 8},
    {fourcc_code('A', 'B', '4', '8'), 0, 8},
    {fourcc_code('X', 'B', '4', 'H'), 0, 8},
    {fourcc_code('A', 'B', '4', 'H'), 0, 8},
}};

constexpr std::string_view ZERO_COPY_FORMATS = "XR24, AR24, XB24, AB24, XR30, AR30, XB30, AB30, NV12";
constexpr std::string_view HOST_MAPPED_FORMATS =
    "XR24, AR24, XB24, AB24, XR30, AR30, XB30, AB30, XB48, AB48, XB4H, AB4H";

const AcceptedFormat* find_format(std::uint32_t fourcc) {
  for (const auto& f : ACCEPTED_FORMATS) {
    if (f.fourcc == fourcc) return &f;
  }
  return nullptr;
}

template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  if (n < 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                          : sizeof buffer - 1);
}

// An import attempt's own text: straight to the callback, not recorded.
void attempt_text(const ImportContext& ctx, std::string_view text) {
  emit_lifecycle(ctx.lifecycle, LIFECYCLE_KIND_DIAGNOSTIC, text);
}

// Why a plane's descriptor is not taken.
enum class PlaneFileFault { None, SizeCanChange, PagesCanBeTaken };

// The hook keeps its own descriptors. One that it can shrink would turn our
// next read of a mapping (or a sink's) into SIGBUS for the whole process, so
// only descriptors whose size is fixed are taken: a DMA-BUF, or a memfd
// sealed against shrinking (seals can never be removed). No seal stops the
// owner of a file from punching holes in it, though: on tmpfs, where
// ordinary memfds live, a punched page reads as zero, but on a huge-page
// file it also takes the page's reservation, and the next fault on a mapping
// of ours is SIGBUS. A sealed file is taken only from tmpfs. `fs_type` gets
// the file system's magic for the diagnostic.
PlaneFileFault plane_file_fault(int fd, std::uint64_t& fs_type) {
  struct statfs fs {};
  const bool known = ::fstatfs(fd, &fs) == 0;
  fs_type = known ? static_cast<std::uint64_t>(fs.f_type) : 0;
  if (known && fs_type == DMA_BUF_MAGIC) return PlaneFileFault::None;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return PlaneFileFault::SizeCanChange;
  if (!known || fs_type != TMPFS_MAGIC) return PlaneFileFault::PagesCanBeTaken;
  return PlaneFileFault::None;
}

// Sends the refusal of `fd` (`backend`: "DMA-BUF" or "host-mapped") and
// answers false, or answers true when the descriptor is taken.
bool plane_file_taken(const ImportContext& ctx, const char* backend, int fd) {
  std::uint64_t fs_type = 0;
  switch (plane_file_fault(fd, fs_type)) {
    case PlaneFileFault::None:
      return true;
    case PlaneFileFault::SizeCanChange:
      attempt_text(ctx, format("obs-vkcapture %s backend received an fd whose size can change", backend));
      return false;
    case PlaneFileFault::PagesCanBeTaken:
      attempt_text(ctx, format("obs-vkcapture %s backend received an fd whose pages its sender can take away "
                               "(file system 0x%" PRIx64 ")",
                               backend, fs_type));
      return false;
  }
  return false;
}

// A sink maps a plane with the access it is handed; a write-only (or
// path-only) descriptor could only fail there, or be served as if usable.
bool open_for_reading(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0) return false;
  const int access = flags & O_ACCMODE;
  return access == O_RDONLY || access == O_RDWR;
}

struct Plane {
  std::int32_t fd;
  std::int32_t stride;
  std::int32_t offset;
};

// The three per-plane checks shared by every plane of a zero-copy import.
bool check_zero_copy_plane(const ImportContext& ctx, const Plane& p) {
  if (p.fd < 0) {
    attempt_text(ctx, "obs-vkcapture DMA-BUF backend received an invalid dma-buf fd");
    return false;
  }
  if (!plane_file_taken(ctx, "DMA-BUF", p.fd)) return false;
  if (!open_for_reading(p.fd)) {
    attempt_text(ctx, "obs-vkcapture DMA-BUF backend received an fd that is not open for reading");
    return false;
  }
  if (p.stride < 1) {
    attempt_text(ctx, "obs-vkcapture DMA-BUF backend received an invalid stride");
    return false;
  }
  if (p.offset < 0) {
    attempt_text(ctx, "obs-vkcapture DMA-BUF backend received an invalid offset");
    return false;
  }
  return true;
}

// The size of a plane's descriptor, or below 1 when it has none. The hook
// sent us its own open file description, whose file offset it shares with
// us: a seek to the end would move the offset under the hook's feet. A
// memfd answers fstat; a DMA-BUF is no regular file, and its seek moves
// nothing (it only tells the size).
off_t descriptor_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return ::lseek(fd, 0, SEEK_END);
}

// Where `rows` rows of `stride` bytes from `offset` end. Saturates: a layout
// that reached past 64 bits (none of 31-bit fields does) would then be too
// large for any descriptor rather than wrap into one that fits.
std::uint64_t rows_end(std::uint64_t offset, std::uint64_t stride, std::uint64_t rows) {
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(stride, rows, &bytes) || __builtin_add_overflow(offset, bytes, &end)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return end;
}

// How many bytes plane `i`'s descriptor must hold: every byte a sink reads
// when it maps the plane as its layout says. The first plane holds its
// rows; of NV12 the second holds the chroma rows (one for every two luma
// rows, rounded up), and a single descriptor holds both, the chroma rows
// right after the luma rows at the same stride (that is how such a frame
// goes out). Any other plane holds at least a byte past its offset.
std::uint64_t required_size(const TextureDataMessage& m, std::size_t i) {
  const auto offset = static_cast<std::uint64_t>(m.offsets[i]);
  const auto stride = static_cast<std::uint64_t>(m.strides[i]);
  const auto height = static_cast<std::uint64_t>(m.height);
  const std::uint64_t chroma_rows = (height + 1) / 2;
  if (i == 0) return rows_end(offset, stride, m.fourcc == NV12 && m.fd_count == 1 ? height + chroma_rows : height);
  if (i == 1 && m.fourcc == NV12) return rows_end(offset, stride, chroma_rows);
  return offset + 1;
}

// Sinks map a plane as its layout says, and reading past the end of a
// DMA-BUF or memfd mapping is SIGBUS for the whole process: every
// descriptor must hold what its layout reaches.
bool planes_fit_their_descriptors(const ImportContext& ctx, const TextureDataMessage& m,
                                  const std::array<quorvi::UniqueFd, MAX_PLANES>& fds) {
  for (std::size_t i = 0; i < m.fd_count; ++i) {
    const off_t size = descriptor_size(fds[i].get());
    if (size < 1) {
      attempt_text(ctx, format("obs-vkcapture DMA-BUF plane %zu size could not be determined", i));
      return false;
    }
    const std::uint64_t required = required_size(m, i);
    if (required > static_cast<std::uint64_t>(size)) {
      attempt_text(ctx, format("obs-vkcapture DMA-BUF plane %zu too small: required %" PRIu64 ", size %" PRId64, i,
                               required, static_cast<std::int64_t>(size)));
      return false;
    }
  }
  return true;
}

// A plane's rows must be at least as wide as its pixels.
bool stride_is_enough(const ImportContext& ctx, const TextureDataMessage& m, std::int32_t stride,
                      std::uint64_t minimum) {
  if (static_cast<std::uint64_t>(stride) >= minimum) return true;
  attempt_text(ctx, format("obs-vkcapture DMA-BUF stride is invalid: stride %d minimum %" PRIu64 " for %s", stride,
                           minimum, fourcc_to_string(m.fourcc).c_str()));
  return false;
}

std::optional<MappedTexture> import_zero_copy(const TextureDataMessage& m,
                                              std::array<quorvi::UniqueFd, MAX_PLANES>& fds,
                                              const ImportContext& ctx) {
  if (m.fd_count < 1 || m.fd_count > MAX_PLANES) {
    attempt_text(ctx, format("obs-vkcapture DMA-BUF backend received invalid fd count %u", unsigned{m.fd_count}));
    return std::nullopt;
  }
  const AcceptedFormat* f = find_format(m.fourcc);
  std::uint64_t minimum_stride = 0;
  if (f != nullptr && f->zero_copy_bytes_per_pixel != 0) {
    // Widths arrive signed; a negative one is refused below by the size
    // check, so it is taken as 0 here.
    const std::uint64_t width = m.width > 0 ? static_cast<std::uint64_t>(m.width) : 0;
    minimum_stride = width * f->zero_copy_bytes_per_pixel;
    if (minimum_stride > std::numeric_limits<std::uint32_t>::max()) f = nullptr;
  }
  if (f == nullptr || f->zero_copy_bytes_per_pixel == 0) {
    attempt_text(ctx, "obs-vkcapture DMA-BUF backend does not support fourcc " + fourcc_to_string(m.fourcc) +
                          "; supported zero-copy formats: " + std::string(ZERO_COPY_FORMATS));
    return std::nullopt;
  }
  if (m.width < 16 || m.height < 16) {
    attempt_text(ctx, format("obs-vkcapture DMA-BUF dimensions are invalid: %dx%d", m.width, m.height));
    return std::nullopt;
  }
  // The frame goes out with the height rounded down to even and one plane,
  // so a sink looks for the chroma rows right after that many luma rows:
  // after an odd number of them they start a row later than it looks.
  if (m.fourcc == NV12 && m.fd_count == 1 && m.height % 2 != 0) {
    attempt_text(ctx, format("obs-vkcapture DMA-BUF NV12 in one fd needs an even height: %dx%d", m.width, m.height));
    return std::nullopt;
  }
  if (!check_zero_copy_plane(ctx, {fds[0].get(), m.strides[0], m.offsets[0]})) return std::nullopt;
  if (!stride_is_enough(ctx, m, m.strides[0], minimum_stride)) return std::nullopt;
  for (std::size_t i = 1; i < m.fd_count; ++i) {
    if (!check_zero_copy_plane(ctx, {fds[i].get(), m.strides[i], m.offsets[i]})) return std::nullopt;
  }
  // NV12's chroma rows interleave U and V: as many bytes as the width.
  if (m.fourcc == NV12 && m.fd_count > 1 && !stride_is_enough(ctx, m, m.strides[1], minimum_stride)) {
    return std::nullopt;
  }
  if (!planes_fit_their_descriptors(ctx, m, fds)) return std::nullopt;
  MappedTexture t;
  t.width = static_cast<std::uint32_t>(m.width) & ~1U;
  t.height = static_cast<std::uint32_t>(m.height) & ~1U;
  attempt_text(ctx, format("obs-vkcapture texture imported as zero-copy DMA-BUF: %ux%u fourcc=%s modifier=%" PRIu64,
                           t.width, t.height, fourcc_to_string(m.fourcc).c_str(), m.modifier));
  t.plane_count = m.fd_count;
  for (std::size_t i = 0; i < m.fd_count; ++i) {
    t.strides[i] = m.strides[i];
    t.offsets[i] = m.offsets[i];
  }
  for (std::size_t i = 0; i < m.fd_count; ++i) t.plane_fds[i] = fds[i].release();
  t.stride = static_cast<std::uint64_t>(m.strides[0]);
  t.offset = static_cast<std::uint64_t>(m.offsets[0]);
  t.modifier = m.modifier;
  t.fourcc = m.fourcc;
  t.color_space = m.color_space;
  t.flip = m.flip;
  t.zero_copy = true;
  return t;
}

std::optional<MappedTexture> import_host_mapped(const TextureDataMessage& m,
                                                std::array<quorvi::UniqueFd, MAX_PLANES>& fds,
                                                const ImportContext& ctx) {
  if (m.fd_count != 1) {
    attempt_text(ctx, format("obs-vkcapture host-mapped backend only supports one fd, got %u", unsigned{m.fd_count}));
    return std::nullopt;
  }
  if (!fds[0].valid()) {
    attempt_text(ctx, "obs-vkcapture host-mapped backend received an invalid dma-buf fd");
    return std::nullopt;
  }
  if (!plane_file_taken(ctx, "host-mapped", fds[0].get())) return std::nullopt;
  const AcceptedFormat* f = find_format(m.fourcc);
  if (f == nullptr || f->host_mapped_bytes_per_pixel == 0) {
    attempt_text(ctx, "obs-vkcapture host-mapped backend does not support fourcc " + fourcc_to_string(m.fourcc) +
                          "; supported host-mapped formats: " + std::string(HOST_MAPPED_FORMATS));
    return std::nullopt;
  }
  const std::int32_t stride = m.strides[0];
  const std::int32_t offset = m.offsets[0];
  if (stride < 1) {
    attempt_text(ctx, "obs-vkcapture host-mapped backend received an invalid stride");
    return std::nullopt;
  }
  if (offset < 0) {
    attempt_text(ctx, "obs-vkcapture host-mapped backend received an invalid offset");
    return std::nullopt;
  }
  const std::uint64_t even_width = m.width > 0 ? static_cast<std::uint64_t>(m.width) & ~std::uint64_t{1} : 0;
  const std::uint64_t even_height = m.height > 0 ? static_cast<std::uint64_t>(m.height) & ~std::uint64_t{1} : 0;
  const std::uint64_t minimum = f->host_mapped_bytes_per_pixel * even_width;
  if (m.width < 16 || m.height < 16 || static_cast<std::uint64_t>(stride) < minimum) {
    attempt_text(ctx, format("obs-vkcapture texture dimensions or stride are invalid: %dx%d stride %d minimum %" PRIu64
                             " for %s",
                             m.width, m.height, stride, minimum, fourcc_to_string(m.fourcc).c_str()));
    return std::nullopt;
  }
  // What a texture makes us allocate is held to the frame pool's limit: the
  // NV12 buffers by the pool itself, the staging picture of the formats
  // that need one here.
  const bool staged = m.fourcc != fourcc_code('A', 'R', '2', '4') && m.fourcc != fourcc_code('X', 'R', '2', '4');
  // No overflow: the stride check above holds the width below 2^29.
  const std::uint64_t staging_bytes = staged ? even_width * 4 * even_height : 0;
  if (staging_bytes > LINUX_FRAME_BYTES_MAX) {
    attempt_text(ctx, format("obs-vkcapture texture too large for host-mapped conversion: %" PRIu64 "x%" PRIu64,
                             even_width, even_height));
    return std::nullopt;
  }
  const off_t size = descriptor_size(fds[0].get());
  if (size < 1) {
    attempt_text(ctx, "obs-vkcapture dma-buf size could not be determined");
    return std::nullopt;
  }
  const std::uint64_t required = static_cast<std::uint64_t>(offset) + even_height * static_cast<std::uint64_t>(stride);
  if (required > static_cast<std::uint64_t>(size)) {
    attempt_text(ctx, format("obs-vkcapture dma-buf too small: required %" PRIu64 ", size %" PRId64, required,
                             static_cast<std::int64_t>(size)));
    return std::nullopt;
  }
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fds[0].get(), 0);
  if (addr == MAP_FAILED) {
    attempt_text(ctx, format("obs-vkcapture mmap failed: errno %d", errno));
    return std::nullopt;
  }
  // From here the texture owns the mapping, so every exit unmaps it.
  MappedTexture t;
  t.map_addr = static_cast<const std::uint8_t*>(addr);
  t.map_len = static_cast<std::uint64_t>(size);
  const std::uint64_t nv12_bytes = even_width * even_height * 3 / 2;
  // A hook sends a new texture for every swapchain it makes, mostly of the
  // size the last one had. The replaced texture's pool and staging picture
  // then serve the new one as they are: fresh ones would cost its first
  // frame a page fault for every page of both, and their release as much
  // again, which a hook sending textures back to back turns into seconds.
  MappedTexture* previous = ctx.current && !ctx.current->zero_copy ? &*ctx.current : nullptr;
  const bool reuse_pool = previous != nullptr && previous->pool && previous->pool->bytes_per_buffer() == nv12_bytes;
  const bool reuse_staging = previous != nullptr && staged && previous->staging.size() == staging_bytes;
  if (!reuse_pool) {
    auto pool = LinuxFrameBufferPool::create(static_cast<std::size_t>(nv12_bytes));
    if (!pool) return std::nullopt;  // no text of its own; the failure steps follow
    t.pool = std::move(*pool);
  }
  // Reserved here rather than by the first frame, so that a failure to
  // allocate refuses this texture instead of ending a frame tick.
  if (staged && !reuse_staging) t.staging = StagingPicture(static_cast<std::size_t>(staging_bytes));
  // Nothing fails from here on, so the texture in use gives up what the new
  // one takes only once the new one is certain to replace it.
  if (reuse_pool) t.pool = previous->pool;
  if (reuse_staging) t.staging = std::move(previous->staging);
  t.plane_fds[0] = fds[0].release();
  t.plane_count = 1;
  t.strides[0] = stride;
  t.offsets[0] = offset;
  t.stride = static_cast<std::uint64_t>(stride);
  t.offset = static_cast<std::uint64_t>(offset);
  t.modifier = m.modifier;
  t.width = static_cast<std::uint32_t>(even_width);
  t.height = static_cast<std::uint32_t>(even_height);
  t.fourcc = m.fourcc;
  t.color_space = m.color_space;
  t.flip = m.flip;
  t.zero_copy = false;
  return t;
}

void on_success(MappedTexture texture, const ImportContext& ctx) {
  {
    std::string format_text = fourcc_to_string(texture.fourcc);
    std::string modifier_text = texture_modifier_text(texture.modifier);
    auto guard = ctx.diagnostics->lock();
    guard->width = texture.width;
    guard->height = texture.height;
    guard->textureFormat = std::move(format_text);
    guard->textureModifier = std::move(modifier_text);
  }
  publish_lifecycle(ctx.diagnostics, ctx.lifecycle, LIFECYCLE_KIND_DIAGNOSTIC,
                    format("obs-vkcapture texture mapped: %ux%u fourcc=%s modifier=%" PRIu64, texture.width,
                           texture.height, fourcc_to_string(texture.fourcc).c_str(), texture.modifier));
  ctx.current.reset();  // the old texture is released before the new one takes its place
  ctx.current.emplace(std::move(texture));
}

void on_failure(std::array<quorvi::UniqueFd, MAX_PLANES>& fds, const ImportContext& ctx) {
  {
    auto guard = ctx.diagnostics->lock();
    guard->unsupportedFrameCounter = saturating_add(guard->unsupportedFrameCounter, 1);
  }
  for (auto& fd : fds) fd.reset();
  GameCaptureImportState& state = ctx.state;
  if (state.requested == GameCaptureImportMode::AutoObsFallback &&
      state.current < GameCaptureImportMode::LinearHostMappedDmabuf) {
    const GameCaptureImportMode old_mode = state.current;
    state.current = static_cast<GameCaptureImportMode>(static_cast<std::uint8_t>(old_mode) + 1);
    const std::string text = "OBS import mode " + std::string(import_mode_name(old_mode)) +
                             " was not usable in this Quorvi backend; requesting " +
                             std::string(import_mode_name(state.current));
    sync_import_diagnostics(ctx.diagnostics, state, text);
    publish_lifecycle(ctx.diagnostics, ctx.lifecycle, LIFECYCLE_KIND_DIAGNOSTIC, text);
  } else {
    sync_import_diagnostics(ctx.diagnostics, state, std::nullopt);
  }
  send_control_message(ctx.client_socket, state.current);
}

}  // namespace

std::string fourcc_to_string(std::uint32_t fourcc) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const auto ch = static_cast<unsigned char>(fourcc >> (8 * i));
    if (ch < 0x20 || ch > 0x7e) return format("0x%08x", fourcc);
    out.push_back(static_cast<char>(ch));
  }
  return out;
}

std::string texture_modifier_text(std::uint64_t modifier) {
  if (modifier == DRM_FORMAT_MOD_INVALID) return "INVALID";
  return format("0x%016" PRIx64, modifier);
}

MappedTexture::MappedTexture(MappedTexture&& other) noexcept { take_from(other); }

MappedTexture& MappedTexture::operator=(MappedTexture&& other) noexcept {
  if (this != &other) {
    release();
    take_from(other);
  }
  return *this;
}

void MappedTexture::take_from(MappedTexture& other) noexcept {
  staging = std::move(other.staging);
  plane_fds = std::exchange(other.plane_fds, {-1, -1, -1, -1});
  plane_count = std::exchange(other.plane_count, 0);
  strides = other.strides;
  offsets = other.offsets;
  stride = other.stride;
  offset = other.offset;
  modifier = other.modifier;
  map_addr = std::exchange(other.map_addr, nullptr);
  map_len = std::exchange(other.map_len, 0);
  pool = std::move(other.pool);
  width = other.width;
  height = other.height;
  fourcc = other.fourcc;
  color_space = other.color_space;
  flip = other.flip;
  zero_copy = other.zero_copy;
}

MappedTexture::~MappedTexture() { release(); }

void MappedTexture::release() {
  if (map_addr != nullptr && map_len != 0) {
    ::munmap(const_cast<std::uint8_t*>(map_addr), static_cast<std::size_t>(map_len));
  }
  map_addr = nullptr;
  map_len = 0;
  // Descriptors of a zero-copy texture whose plane count is below four are
  // all -1 from plane_count on, so closing every slot closes exactly the
  // first plane_count.
  for (auto& fd : plane_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  plane_count = 0;
  pool.reset();
  staging = {};
}

void import_texture(const TextureDataMessage& message, std::array<quorvi::UniqueFd, MAX_PLANES> fds,
                    const ImportContext& context) {
  std::optional<MappedTexture> imported;
  try {
    imported = context.state.current == GameCaptureImportMode::LinearHostMappedDmabuf
                   ? import_host_mapped(message, fds, context)
                   : import_zero_copy(message, fds, context);
  } catch (const std::bad_alloc&) {
    // Sizes come from the hook: memory it made us ask for and that is not
    // there refuses its texture, never the server.
    imported.reset();
    attempt_text(context, "obs-vkcapture texture buffers could not be allocated");
  }
  if (imported) {
    on_success(std::move(*imported), context);
  } else {
    on_failure(fds, context);
  }
}

VideoFrameDmaBuf dmabuf_part_of(const MappedTexture& texture) {
  VideoFrameDmaBuf dmabuf;
  dmabuf.plane_count = std::min<std::uint32_t>(texture.plane_count, MAX_PLANES);
  for (std::size_t i = 0; i < MAX_PLANES; ++i) {
    dmabuf.fds[i] = texture.plane_fds[i];
    dmabuf.strides[i] = static_cast<std::uint32_t>(texture.strides[i]);
    dmabuf.offsets[i] = static_cast<std::uint32_t>(texture.offsets[i]);
  }
  dmabuf.modifier = texture.modifier;
  dmabuf.fourcc = texture.fourcc;
  return dmabuf;
}

}  // namespace linux_screen_capture::game_capture
