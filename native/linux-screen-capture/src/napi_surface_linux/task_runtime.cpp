#include "napi_surface_linux/task_runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace napi_surface_linux {
namespace {

struct RuntimeSlot {
  std::mutex mutex;
  std::shared_ptr<TaskRuntime> runtime;
  std::size_t registrations = 0;
  bool hook_added = false;
};

// Never destroyed: at process exit (exit() after process.exit(), for
// instance) a worker may still be blocked in a portal call, and joining it
// from a static destructor would hold the exit up for as long as that call.
RuntimeSlot& slot() {
  static auto* instance = new RuntimeSlot();
  return *instance;
}

void shut_down(std::shared_ptr<TaskRuntime> runtime) {
  if (!runtime) return;
  // Queued tasks are dropped (their Promises can no longer be settled: the
  // environment is going away); running ones finish, then the threads end.
  runtime->workers.stop();
  runtime->blocking.stop();
  runtime->workers.join();
  runtime->blocking.join();
}

void cleanup_hook(void*) {
  std::shared_ptr<TaskRuntime> retired;
  {
    RuntimeSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.registrations > 0) --s.registrations;
    if (s.registrations == 0) retired = std::move(s.runtime);
  }
  // Joined outside the lock: a task finishing now may look the runtime up.
  shut_down(std::move(retired));
}

napi_value noop_callback(napi_env, napi_callback_info) { return nullptr; }

struct Delivery {
  napi_deferred deferred;
  napi_ref this_ref;
  Outcome outcome;
};

// On the JavaScript thread: settle, then release the pending-call reference.
void settle(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  if (env == nullptr) return;  // the environment is going away; it owns what is left
  if (delivery->outcome) {
    auto value = (*delivery->outcome)(env);
    if (value) {
      napi_resolve_deferred(env, delivery->deferred, *value);
    } else {
      napi_reject_deferred(env, delivery->deferred, error_to_js(env, value.error()));
    }
  } else {
    napi_reject_deferred(env, delivery->deferred, error_to_js(env, delivery->outcome.error()));
  }
  if (delivery->this_ref != nullptr) {
    std::uint32_t count = 0;
    napi_reference_unref(env, delivery->this_ref, &count);
    if (napi_delete_reference(env, delivery->this_ref) != napi_ok) {
      constexpr std::string_view MESSAGE = "failed to delete napi ref";
      napi_fatal_error("screen_capture_addon", NAPI_AUTO_LENGTH, MESSAGE.data(), MESSAGE.size());
    }
  }
}

}  // namespace

void register_task_runtime(napi_env env) {
  RuntimeSlot& s = slot();
  std::lock_guard lock(s.mutex);
  ++s.registrations;
  if (!s.runtime) {
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    s.runtime = std::make_shared<TaskRuntime>(cpus, std::max<std::size_t>(4, cpus));
  }
  if (!s.hook_added) {
    s.hook_added = true;
    napi_add_env_cleanup_hook(env, cleanup_hook, nullptr);
  }
}

std::shared_ptr<TaskRuntime> current_task_runtime() {
  RuntimeSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.runtime;
}

JsResult<std::shared_ptr<GuardedTsfn>> GuardedTsfn::create(napi_env env, napi_value function,
                                                           const char* resource_name, std::size_t max_queue,
                                                           void* context, napi_threadsafe_function_call_js call_js) {
  auto guarded = std::shared_ptr<GuardedTsfn>(new GuardedTsfn());
  napi_value name = nullptr;
  NSL_TRY_STATUS(napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name), "create string");
  // The finaliser holds its own reference so that it can mark the function
  // gone even after every other holder has let go.
  auto* finalize_ref = new std::shared_ptr<GuardedTsfn>(guarded);
  napi_threadsafe_function tsfn = nullptr;
  const napi_status status = napi_create_threadsafe_function(env, function, nullptr, name, max_queue, 1, finalize_ref,
                                                             &GuardedTsfn::on_finalize, context, call_js, &tsfn);
  if (status != napi_ok) {
    delete finalize_ref;
    return quorvi::fail(JsError{status, "failed to create a thread-safe function"});
  }
  std::lock_guard lock(guarded->mutex_);
  guarded->tsfn_ = tsfn;
  guarded->alive_ = true;
  return guarded;
}

void GuardedTsfn::on_finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::shared_ptr<GuardedTsfn>> self(static_cast<std::shared_ptr<GuardedTsfn>*>(finalize_data));
  std::lock_guard lock((*self)->mutex_);
  (*self)->alive_ = false;
  (*self)->tsfn_ = nullptr;
}

napi_status GuardedTsfn::call(void* data, napi_threadsafe_function_call_mode mode) {
  std::lock_guard lock(mutex_);
  if (!alive_ || released_) return napi_closing;
  return napi_call_threadsafe_function(tsfn_, data, mode);
}

void GuardedTsfn::release() {
  std::lock_guard lock(mutex_);
  if (!alive_ || released_) return;
  released_ = true;
  napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

JsResult<std::pair<PromiseCompletion, napi_value>> PromiseCompletion::create(napi_env env, napi_ref this_ref) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  NSL_TRY_STATUS(napi_create_promise(env, &deferred, &promise), "create promise");
  napi_value function = nullptr;
  NSL_TRY_STATUS(napi_create_function(env, "settle", NAPI_AUTO_LENGTH, noop_callback, nullptr, &function),
                 "create function");
  NSL_TRY(tsfn, GuardedTsfn::create(env, function, "screen_capture_addon.promise", 0, nullptr, settle));
  return std::pair<PromiseCompletion, napi_value>(PromiseCompletion(std::move(tsfn), deferred, this_ref), promise);
}

PromiseCompletion::~PromiseCompletion() {
  if (tsfn_) std::move(*this).complete(quorvi::fail(generic_error(std::string(PANIC_IN_ASYNC))));
}

void PromiseCompletion::complete(Outcome outcome) && {
  auto tsfn = std::move(tsfn_);
  if (!tsfn) return;
  auto* delivery = new Delivery{deferred_, this_ref_, std::move(outcome)};
  if (tsfn->call(delivery, napi_tsfn_blocking) != napi_ok) delete delivery;
  tsfn->release();
}

}  // namespace napi_surface_linux
