// Test-only add-on: hands JavaScript native frame sink handles (externals of
// NativeScreenFrameSinkHandle records) built on the counting TestSink, and
// broken records for the refusal paths. Sinks and records are never freed:
// a capture may release its handle on any thread long after JavaScript has
// dropped the object that made it.
#include <napi.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "test_sink.h"

namespace {

// Guards both registries below. They belong to the process, so the main thread and workers that
// load the add-on can reach them at the same time.
std::mutex registry_mutex;
std::deque<std::unique_ptr<quorvi_test::TestSink>>& sinks() {
  // The deque is allocated and never deleted, so no static destructor tears the sinks down at exit
  // while a capture thread may still be calling into one.
  static auto* all = new std::deque<std::unique_ptr<quorvi_test::TestSink>>();
  return *all;
}
std::deque<NativeScreenFrameSinkHandle>& broken_records() {
  // Must stay a container whose push_back leaves existing elements in place: externals hold raw
  // pointers to these records, and a vector would move them when it grows.
  static auto* all = new std::deque<NativeScreenFrameSinkHandle>();
  return *all;
}

// Finds the sink behind a method call. The function's data pointer is the 1-based id itself, not
// an address: id 3 gives index 2, and null data gives index 0. The lock covers only the lookup;
// the reference stays valid afterwards because sinks are never removed.
quorvi_test::TestSink& sink_at(const Napi::CallbackInfo& info) {
  const auto index = info.Data() ? static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(info.Data()) - 1) : 0;
  std::lock_guard lock(registry_mutex);
  return *sinks().at(index);
}

std::string hex64(std::uint64_t value) {
  // Two characters for "0x", sixteen digits and the terminator make 19. Text is used because a
  // JavaScript number holds integers exactly only up to 2^53.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

Napi::Value call_to_js(Napi::Env env, const quorvi_test::SinkCall& call) {
  Napi::Object o = Napi::Object::New(env);
  const bool nv12 = call.kind == quorvi_test::SinkCall::Kind::Nv12;
  o.Set("kind", nv12 ? "nv12" : "dmabuf");
  o.Set("thread", call.thread_name);
  if (nv12) {
    o.Set("len", static_cast<double>(call.len));
    o.Set("width", call.width);
    o.Set("height", call.height);
    o.Set("yStride", call.y_stride);
    o.Set("uvStride", call.uv_stride);
    o.Set("timestampUs", static_cast<double>(call.timestamp_us));
    o.Set("checksum", hex64(call.checksum));
    return o;
  }
  const DmaBufFrameDescriptor& d = call.descriptor;
  o.Set("planeCount", d.plane_count);
  o.Set("width", d.width);
  o.Set("height", d.height);
  o.Set("fourcc", d.fourcc);
  o.Set("modifier", hex64(d.modifier));
  // All four slots are copied whatever plane_count says, so a test can also inspect the unused
  // ones.
  Napi::Array fds = Napi::Array::New(env, 4), strides = Napi::Array::New(env, 4), offsets = Napi::Array::New(env, 4);
  for (std::uint32_t i = 0; i < 4; ++i) {
    fds.Set(i, call.fds[i]);
    strides.Set(i, d.strides[i]);
    offsets.Set(i, d.offsets[i]);
  }
  o.Set("fds", fds);
  o.Set("strides", strides);
  o.Set("offsets", offsets);
  o.Set("fdCount", static_cast<double>(call.fd_count));
  o.Set("fdsOpenAtCall", call.fds_open_at_call);
  o.Set("fdsCloexec", call.fds_cloexec);
  o.Set("timestampUs", static_cast<double>(d.timestamp_us));
  bool zero_uuid = true;
  for (auto byte : d.device_uuid) zero_uuid = zero_uuid && byte == 0;
  o.Set("deviceUuidZero", zero_uuid);
  return o;
}

// No finalizer is attached, so collecting the external leaves the record alone. Whatever is passed
// in must therefore outlive every holder of the pointer.
Napi::External<NativeScreenFrameSinkHandle> external_of(Napi::Env env, NativeScreenFrameSinkHandle* record) {
  return Napi::External<NativeScreenFrameSinkHandle>::New(env, record);
}

// The JavaScript face of the sink at `index` (1-based); any environment of
// the process may make one, so a worker's capture can be checked from the
// main thread.
Napi::Object sink_object(Napi::Env env, std::size_t index) {
  // Carrying the id in the pointer value leaves nothing to allocate or free for the functions
  // below, which capture nothing and find their sink through it.
  void* data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
  Napi::Object sink = Napi::Object::New(env);
  sink.Set("id", static_cast<double>(index));
  sink.Set("handle", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             return external_of(i.Env(), &sink_at(i).record());
           }, "handle", data));
  // A copy of this sink's record, broken on purpose; retain/release of a
  // copy still count on this sink.
  sink.Set("brokenHandle", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             const std::string kind = i[0].As<Napi::String>();
             NativeScreenFrameSinkHandle record = sink_at(i).record();
             // Flipping one bit guarantees a mismatch whatever the magic value is.
             if (kind == "wrong-magic") record.magic ^= 0x01000000u;
             else if (kind == "version-1") record.version = 1;
             else if (kind == "version-3") record.version = 3;
             else if (kind == "null-context") record.context = nullptr;
             else if (kind == "no-retain") record.retain = nullptr;
             else if (kind == "no-release") record.release = nullptr;
             else if (kind == "empty") return Napi::External<NativeScreenFrameSinkHandle>::New(i.Env(), nullptr);
             else throw Napi::Error::New(i.Env(), "unknown broken handle kind " + kind);
             // Taken only now because sink_at above locks the same non-recursive mutex; holding it
             // across that call would deadlock.
             std::lock_guard lock(registry_mutex);
             broken_records().push_back(record);
             return external_of(i.Env(), &broken_records().back());
           }, "brokenHandle", data));
  sink.Set("retains", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             return Napi::Number::New(i.Env(), sink_at(i).retains());
           }, "retains", data));
  sink.Set("releases", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             return Napi::Number::New(i.Env(), sink_at(i).releases());
           }, "releases", data));
  sink.Set("callCount", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             return Napi::Number::New(i.Env(), static_cast<double>(sink_at(i).call_count()));
           }, "callCount", data));
  sink.Set("calls", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             // Works on a local copy, so building the JavaScript objects does not depend on what
             // the sink records meanwhile.
             const auto calls = sink_at(i).calls();
             Napi::Array array = Napi::Array::New(i.Env(), calls.size());
             for (std::size_t k = 0; k < calls.size(); ++k) array.Set(static_cast<std::uint32_t>(k), call_to_js(i.Env(), calls[k]));
             return array;
           }, "calls", data));
  sink.Set("setStatuses", Napi::Function::New(env, [](const Napi::CallbackInfo& i) -> Napi::Value {
             sink_at(i).set_statuses(i[0].As<Napi::Number>().Int32Value(), i[1].As<Napi::Number>().Int32Value());
             return i.Env().Undefined();
           }, "setStatuses", data));
  return sink;
}

// createSink({ nv12Status, dmabufStatus, withNv12, withDmabuf, closeFds, checksum, sleepUs })
Napi::Value create_sink(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  quorvi_test::TestSinkOptions options;
  if (info.Length() > 0 && info[0].IsObject()) {
    Napi::Object o = info[0].As<Napi::Object>();
    // Fields the caller leaves out keep the defaults of TestSinkOptions. A property that is
    // present but undefined still counts as given: it becomes 0 here and false in flag below.
    // Numbers pass through a 64-bit integer, so 1.9 becomes 1.
    auto number = [&](const char* name, auto& field) {
      if (o.Has(name)) field = static_cast<std::remove_reference_t<decltype(field)>>(o.Get(name).ToNumber().Int64Value());
    };
    auto flag = [&](const char* name, bool& field) {
      if (o.Has(name)) field = o.Get(name).ToBoolean().Value();
    };
    number("nv12Status", options.nv12_status);
    number("dmabufStatus", options.dmabuf_status);
    flag("withNv12", options.with_nv12);
    flag("withDmabuf", options.with_dmabuf);
    flag("closeFds", options.close_fds);
    flag("checksum", options.checksum);
    number("sleepUs", options.sleep_us);
  }
  std::size_t index;
  {
    std::lock_guard lock(registry_mutex);
    sinks().push_back(std::make_unique<quorvi_test::TestSink>(options));
    // The size after the push is the new sink's 1-based id, so the first sink gets 1. Reading it
    // under the same lock keeps another thread's push from shifting it.
    index = sinks().size();
  }
  return sink_object(env, index);
}

// sinkById(id): the sink that createSink made with that id, in any environment.
Napi::Value sink_by_id(const Napi::CallbackInfo& info) {
  const auto index = static_cast<std::size_t>(info[0].As<Napi::Number>().Int64Value());
  {
    std::lock_guard lock(registry_mutex);
    // Id 0 needs its own test: it would become null data, which sink_at answers with the first
    // sink. A negative id has turned into a huge unsigned value and fails the upper bound.
    if (index == 0 || index > sinks().size()) throw Napi::RangeError::New(info.Env(), "no sink with that id");
  }
  return sink_object(info.Env(), index);
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("createSink", Napi::Function::New(env, create_sink, "createSink"));
  exports.Set("sinkById", Napi::Function::New(env, sink_by_id, "sinkById"));
  // An external that is not a sink record at all: its pointee is zeros.
  static NativeScreenFrameSinkHandle zeros{};
  // The record is static because the external keeps its address long after init returns.
  exports.Set("zeroRecord", external_of(env, &zeros));
  return exports;
}

}  // namespace

// Each environment that loads the add-on gets its own exports from init, while the registries are
// shared, which is what lets sinkById find a sink made in another environment.
NODE_API_MODULE(screen_capture_test_sink, init)
