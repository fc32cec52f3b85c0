#include "allocation_count.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVI_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVI_SANITIZED_HEAP 1
#endif
#endif

namespace {

// Per thread: a count taken on another thread would mix in that thread's
// allocations. A thread_local of the executable lives in its static TLS
// block and is reached without any allocation of its own.
constinit thread_local std::uint64_t heap_calls = 0;

inline void count() { ++heap_calls; }

}  // namespace

#if defined(QUORVI_SANITIZED_HEAP)

// The sanitizer owns malloc (a replacement of ours would bypass its
// interceptors); its hooks see every allocation its allocator serves,
// libraries' included.
// Declared here: gcc installs the sanitizer runtimes without their headers.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));

namespace {

void on_malloc(const volatile void*, std::size_t) { count(); }
void on_free(const volatile void*) {}

const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace

namespace quorvi_test {
const char* allocation_count_unavailable() {
  return hooks_installed ? "" : "the sanitizer refused the allocation hooks";
}
}  // namespace quorvi_test

#else

// glibc lets a program replace malloc and its family, and then routes every
// library's calls (its own included) to the replacement. These forward to
// glibc's allocator, so free, malloc_usable_size and the rest keep working
// on what they return.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* ptr, std::size_t size) {
  count();
  return __libc_realloc(ptr, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  count();
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  count();
  return __libc_pvalloc(size);
}
}

namespace quorvi_test {
const char* allocation_count_unavailable() { return ""; }
}  // namespace quorvi_test

#endif

namespace quorvi_test {

AllocationCount::AllocationCount() : start_(heap_calls) {}
AllocationCount::~AllocationCount() = default;
std::uint64_t AllocationCount::calls() const { return heap_calls - start_; }

std::uint64_t counted_calls_of_a_library_allocation() {
  // Through a volatile pointer, which the compiler cannot pair with the free.
  char* (*volatile dup)(const char*) = ::strdup;
  const AllocationCount probe;
  char* copy = dup("probe");
  const std::uint64_t calls = probe.calls();
  std::free(copy);
  return calls;
}

}  // namespace quorvi_test
