// Stand-in for libcuda.so.1. Environment:
//   QUORVI_FAKE_CUDA_INIT_STATUS    result of cuInit (default 0)
//   QUORVI_FAKE_CUDA_COUNT          device count (default 1)
//   QUORVI_FAKE_CUDA_COUNT_STATUS   result of cuDeviceGetCount (default 0)
//   QUORVI_FAKE_CUDA_DEVICES        per device: get=<result>, ctx=<result>, ctxnull
// Built in variants that leave out entry points (FAKE_CUDA_OMIT_* macros).
#include "fake_nvidia.h"

namespace {

// Imitates the CUDA entry points that the probe looks up and turns misuse it can detect into
// "error" events, so the test learns of it even when the call itself goes on. Behaviour is read
// from the environment on each call; the state kept between calls is the table of contexts.
// Creation takes the next slot and hands out its address, destruction clears the slot's alive
// mark, and unloading reports the slots still alive. The v2 and legacy entry points share one
// implementation and differ in the name they log.
constexpr int MAX_CONTEXTS = 64;
fake_nvidia::Context contexts[MAX_CONTEXTS];
// Only grows: a slot is never handed out twice, so a second destroy of the same pointer finds a
// dead context and not a newer one.
int contexts_used = 0;

__attribute__((constructor)) void on_load() { fake_nvidia::event("cuda_load"); }

// Runs when the library is closed or the process exits, so leaks are logged just before the unload
// event.
__attribute__((destructor)) void on_unload() {
  for (int i = 0; i < contexts_used; ++i) {
    if (contexts[i].alive) fake_nvidia::event("error context of device %d never destroyed", contexts[i].ordinal);
  }
  fake_nvidia::event("cuda_unload");
}

[[maybe_unused]] int create_context(void** out, unsigned flags, int device, const char* api) {
  if (out == nullptr || *out != nullptr) fake_nvidia::event("error context out pointer not cleared");
  if (flags != 0) fake_nvidia::event("error context flags %u", flags);
  // Device 100 is ordinal 0; a caller passing the plain ordinal 0 gets -100 here and is rejected
  // below.
  const int ordinal = device - fake_nvidia::DEVICE_BASE;
  if (ordinal < 0 || ordinal >= fake_nvidia::env_number("QUORVI_FAKE_CUDA_COUNT", 1)) {
    fake_nvidia::event("error context on unknown device %d", device);
    return 101; // invalid device
  }
  const long result = fake_nvidia::device_number("QUORVI_FAKE_CUDA_DEVICES", ordinal, "ctx", 0);
  if (result != 0) {
    fake_nvidia::event("ctx_create_failed %d", ordinal);
    return static_cast<int>(result);
  }
  // Success is returned with the out pointer left as it was, so a caller has to check the pointer
  // as well as the result.
  if (fake_nvidia::device_option("QUORVI_FAKE_CUDA_DEVICES", ordinal, "ctxnull", nullptr)) {
    fake_nvidia::event("ctx_create_null %d", ordinal);
    return 0;
  }
  if (contexts_used == MAX_CONTEXTS) return 2; // out of memory
  fake_nvidia::Context& context = contexts[contexts_used++];
  context = {fake_nvidia::CONTEXT_MAGIC, ordinal, 1};
  *out = &context;
  fake_nvidia::event("ctx_create %d %s", ordinal, api);
  return 0;
}

[[maybe_unused]] int destroy_context(void* pointer, const char* api) {
  auto* context = static_cast<fake_nvidia::Context*>(pointer);
  // The range test comes first, so a pointer outside the used slots is never dereferenced.
  if (context < contexts || context >= contexts + contexts_used || !context->alive) {
    fake_nvidia::event("error destroy of a context that is not alive");
    return 201;
  }
  context->alive = 0;
  fake_nvidia::event("ctx_destroy %d %s", context->ordinal, api);
  return 0;
}

} // namespace

extern "C" {

#ifndef FAKE_CUDA_OMIT_INIT
int cuInit(unsigned flags) {
  fake_nvidia::event("cu_init %u", flags);
  return static_cast<int>(fake_nvidia::env_number("QUORVI_FAKE_CUDA_INIT_STATUS", 0));
}
#endif

int cuDeviceGetCount(int* count) {
  if (*count != 0) fake_nvidia::event("error device count not cleared");
  fake_nvidia::event("dev_count");
  const long status = fake_nvidia::env_number("QUORVI_FAKE_CUDA_COUNT_STATUS", 0);
  // A failing call leaves the count untouched.
  if (status != 0) return static_cast<int>(status);
  *count = static_cast<int>(fake_nvidia::env_number("QUORVI_FAKE_CUDA_COUNT", 1));
  return 0;
}

int cuDeviceGet(int* device, int ordinal) {
  if (*device != 0) fake_nvidia::event("error device not cleared");
  fake_nvidia::event("dev_get %d", ordinal);
  if (ordinal < 0 || ordinal >= fake_nvidia::env_number("QUORVI_FAKE_CUDA_COUNT", 1)) {
    fake_nvidia::event("error device ordinal %d out of range", ordinal);
    return 101;
  }
  const long result = fake_nvidia::device_number("QUORVI_FAKE_CUDA_DEVICES", ordinal, "get", 0);
  // With "get=101;" device 0 fails here, while device 1 has no options and succeeds.
  if (result != 0) return static_cast<int>(result);
  *device = ordinal + fake_nvidia::DEVICE_BASE;
  return 0;
}

#ifndef FAKE_CUDA_OMIT_CTX_CREATE_V2
int cuCtxCreate_v2(void** context, unsigned flags, int device) { return create_context(context, flags, device, "v2"); }
#endif
#ifndef FAKE_CUDA_OMIT_CTX_CREATE
int cuCtxCreate(void** context, unsigned flags, int device) { return create_context(context, flags, device, "legacy"); }
#endif
#ifndef FAKE_CUDA_OMIT_CTX_DESTROY_V2
int cuCtxDestroy_v2(void* context) { return destroy_context(context, "v2"); }
#endif
#ifndef FAKE_CUDA_OMIT_CTX_DESTROY
int cuCtxDestroy(void* context) { return destroy_context(context, "legacy"); }
#endif

// Present in every variant: the test looks it up in the host's global scope,
// where it must never appear.
int quorvi_fake_cuda_library = 1;

} // extern "C"
