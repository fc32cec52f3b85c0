// The asynchronous task runtime: worker threads (one per CPU) for the bodies
// of listSources, getAvailability, start and stop, and a blocking-task pool
// for the long blocking calls (the portal handshake, the backend probe).
// Started by the first registration in the process and shut down by the
// environment clean-up hook when the last registration goes. Bodies never
// touch Node-API; their outcome returns to the JavaScript thread through a
// thread-safe function that belongs to the Promise.
#pragma once

#include <node_api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "napi_surface_linux/napi_util.h"

namespace napi_surface_linux {

struct TaskRuntime {
  explicit TaskRuntime(std::size_t worker_count, std::size_t blocking_count)
      : workers(worker_count), blocking(blocking_count) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

// Counts one registration; starts the runtime when it is not running and,
// the first time in the process only, adds the clean-up hook to `env`.
void register_task_runtime(napi_env env);

// The running runtime, or null while none runs.
std::shared_ptr<TaskRuntime> current_task_runtime();

// A Promise's outcome on its way back: a producer of the JavaScript value,
// run on the JavaScript thread, or the error to reject with.
using JsProducer = std::function<JsResult<napi_value>(napi_env)>;
using Outcome = quorvi::Result<JsProducer, JsError>;

// A thread-safe function whose finaliser is observed, so that threads that
// still hold it after the environment has gone never touch freed memory.
class GuardedTsfn {
 public:
  // JavaScript thread. `context` is handed to `call_js`.
  static JsResult<std::shared_ptr<GuardedTsfn>> create(napi_env env, napi_value function, const char* resource_name,
                                                       std::size_t max_queue, void* context,
                                                       napi_threadsafe_function_call_js call_js);
  // Any thread. Anything but napi_ok means `data` was not queued.
  napi_status call(void* data, napi_threadsafe_function_call_mode mode);
  // Any thread; the last call on this function. Idempotent.
  void release();

 private:
  static void on_finalize(napi_env env, void* finalize_data, void* hint);
  std::mutex mutex_;
  napi_threadsafe_function tsfn_ = nullptr;
  bool alive_ = false;
  bool released_ = false;
};

// The settling end of one Promise, with the pending-call reference of start
// and stop. Made on the JavaScript thread; completed once from any thread.
class PromiseCompletion {
 public:
  // `this_ref` (may be null) is released right after the Promise settles.
  static JsResult<std::pair<PromiseCompletion, napi_value>> create(napi_env env, napi_ref this_ref);

  PromiseCompletion(PromiseCompletion&& other) noexcept
      : tsfn_(std::move(other.tsfn_)), deferred_(std::exchange(other.deferred_, nullptr)),
        this_ref_(std::exchange(other.this_ref_, nullptr)) {}
  PromiseCompletion& operator=(PromiseCompletion&&) = delete;
  PromiseCompletion(const PromiseCompletion&) = delete;
  PromiseCompletion& operator=(const PromiseCompletion&) = delete;
  // Not completed (the runtime dropped the task unrun): rejected as a panic.
  ~PromiseCompletion();

  void complete(Outcome outcome) &&;

 private:
  PromiseCompletion(std::shared_ptr<GuardedTsfn> tsfn, napi_deferred deferred, napi_ref this_ref)
      : tsfn_(std::move(tsfn)), deferred_(deferred), this_ref_(this_ref) {}
  std::shared_ptr<GuardedTsfn> tsfn_;
  napi_deferred deferred_ = nullptr;
  napi_ref this_ref_ = nullptr;
};

// Runs `body` (returning an Outcome) on a worker; an exception from it (a
// broken invariant) rejects as async_body_failure says.
template <class Body>
void spawn_task(PromiseCompletion completion, Body body) {
  auto runtime = current_task_runtime();
  if (!runtime) return;  // `completion` rejects as it goes
  asio::post(runtime->workers, [completion = std::move(completion), body = std::move(body)]() mutable {
    Outcome outcome = [&]() -> Outcome {
      try {
        return body();
      } catch (...) {
        return quorvi::fail(async_body_failure());
      }
    }();
    std::move(completion).complete(std::move(outcome));
  });
}

namespace detail {
// Runs once: `then` gets the blocking result, or nothing when the blocking
// call threw or was never run (the pool was shut down).
template <class T, class Then>
class BlockingContinuation {
 public:
  explicit BlockingContinuation(Then then) : then_(std::move(then)) {}
  BlockingContinuation(BlockingContinuation&& other) noexcept
      : then_(std::move(other.then_)), done_(std::exchange(other.done_, true)) {}
  BlockingContinuation(const BlockingContinuation&) = delete;
  ~BlockingContinuation() {
    if (!done_) finish(std::nullopt);
  }
  void finish(std::optional<T> result) {
    done_ = true;
    auto runtime = current_task_runtime();
    if (!runtime) {
      then_(std::move(result));
      return;
    }
    asio::post(runtime->workers, [then = std::move(then_), result = std::move(result)]() mutable {
      then(std::move(result));
    });
  }

 private:
  Then then_;
  bool done_ = false;
};
}  // namespace detail

// Hands `call` to the blocking-task pool and continues with `then` on a
// worker, holding no worker while `call` blocks.
template <class Call, class Then>
void spawn_blocking(Call call, Then then) {
  using T = decltype(call());
  detail::BlockingContinuation<T, Then> continuation(std::move(then));
  auto runtime = current_task_runtime();
  if (!runtime) return;  // `continuation` reports the cancellation
  asio::post(runtime->blocking, [call = std::move(call), continuation = std::move(continuation)]() mutable {
    std::optional<T> result;
    try {
      result.emplace(call());
    } catch (...) {
      result.reset();
    }
    continuation.finish(std::move(result));
  });
}

}  // namespace napi_surface_linux
