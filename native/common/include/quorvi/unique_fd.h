// Move-only owner of one file descriptor. Ownership is visible at the call
// site: UniqueFd(fd) adopts a descriptor (explicit), UniqueFd::duplicate(fd)
// makes an owned close-on-exec copy of a borrowed one, release() hands the
// descriptor on without closing it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace quorvi {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Borrows `fd`; the result owns a new descriptor, or is invalid when
  // duplication failed (errno tells why).
  static UniqueFd duplicate(int fd) {
    if (fd < 0) return UniqueFd();
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvi
