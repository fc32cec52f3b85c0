// Move-only owner of a private anonymous read-write mapping: the storage of
// every buffer of a frame's size. Its pages come from the kernel reading
// zero, none is resident before it is first written, and all go back to the
// kernel when the owner is destroyed. The C heap gives none of this for
// large buffers: once it has freed one mapped chunk it serves chunks of that
// size from its arenas, clears each one whole when asked for zeroed memory
// and keeps the pages after they are freed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "quorvi/assertion.h"

namespace quorvi {

inline std::size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  QUORVI_ASSERT(page > 0);
  return static_cast<std::size_t>(page);
}

class AnonymousMapping {
 public:
  // Empty: no bytes, nothing mapped.
  AnonymousMapping() = default;
  // `size` bytes, all zero; 0 maps nothing. Throws std::bad_alloc when the
  // kernel refuses the mapping.
  explicit AnonymousMapping(std::size_t size) : size_(size) {
    if (size == 0) return;
    const std::size_t page = page_size();
    if (size > SIZE_MAX - page) throw std::bad_alloc();
    mapped_ = (size + page - 1) / page * page;
    void* raw = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(raw);
  }
  // The moved-from owner is left empty.
  AnonymousMapping(AnonymousMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  AnonymousMapping& operator=(AnonymousMapping&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  AnonymousMapping(const AnonymousMapping&) = delete;
  AnonymousMapping& operator=(const AnonymousMapping&) = delete;
  ~AnonymousMapping() { unmap(); }

  // Page-aligned; null when empty.
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  // The bytes asked for.
  std::size_t size() const { return size_; }
  // What is mapped: size() rounded up to whole pages.
  std::size_t mapped_size() const { return mapped_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void unmap() noexcept {
    // munmap fails only for a range that is not a mapping, which an owner
    // never holds.
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace quorvi
