/*
 * Switches between owned and shared bytes on source_: when it is set, len_ counts and owned_ stays
 * empty; otherwise owned_ alone decides.
 */
#include "lib/frame_data.h"

#include "quorvi/assertion.h"

namespace screen_frame_bus {

FrameData::FrameData(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {
  QUORVI_ASSERT(owned_.size() <= FRAME_DATA_BYTES_CAP);
}

FrameData FrameData::from_shared(std::shared_ptr<const SharedFrameBytes> source, std::size_t len,
                                 std::optional<PooledFrame> pooled) {
  QUORVI_ASSERT(len <= FRAME_DATA_BYTES_CAP);
  QUORVI_ASSERT(source != nullptr);
  const std::size_t available = source->bytes().size();
  QUORVI_ASSERT(len <= available);
  return FrameData(std::move(source), len, std::move(pooled));
}

void FrameData::release_shared() {
  // The source goes first because it may view the pooled slot's memory, which another producer can
  // take as soon as pooled_ is reset.
  source_.reset();
  pooled_.reset();
}

FrameData& FrameData::operator=(FrameData&& other) noexcept {
  if (this != &other) {
    release_shared();
    owned_ = std::move(other.owned_);
    source_ = std::move(other.source_);
    len_ = other.len_;
    pooled_ = std::move(other.pooled_);
    other.pooled_.reset();
  }
  return *this;
}

// Members are destroyed in reverse order of declaration, so without this call pooled_ would go
// before source_.
FrameData::~FrameData() { release_shared(); }

std::size_t FrameData::len() const {
  const std::size_t n = source_ ? len_ : owned_.size();
  QUORVI_ASSERT(n <= FRAME_DATA_BYTES_CAP);
  return n;
}

std::span<const std::uint8_t> FrameData::bytes() const {
  if (source_) return source_->bytes().first(len_);
  return {owned_.data(), owned_.size()};
}

}  // namespace screen_frame_bus
