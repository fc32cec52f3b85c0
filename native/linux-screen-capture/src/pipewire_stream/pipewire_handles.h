// RAII owners of the PipeWire objects a stream's loop thread makes, and the
// once-per-process library initialisation. Destroy order is the owner's
// business (see run_worker); each handle only knows its own destroy call.
#pragma once

#include <pipewire/pipewire.h>

#include <memory>

namespace linux_screen_capture {

// pw_init once per process; later calls do nothing. Any thread.
void ensure_pipewire_initialised();

struct PwMainLoopDeleter {
  void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct PwContextDeleter {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct PwCoreDeleter {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct PwStreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

using PwMainLoopPtr = std::unique_ptr<pw_main_loop, PwMainLoopDeleter>;
using PwContextPtr = std::unique_ptr<pw_context, PwContextDeleter>;
using PwCorePtr = std::unique_ptr<pw_core, PwCoreDeleter>;
using PwStreamPtr = std::unique_ptr<pw_stream, PwStreamDeleter>;

}  // namespace linux_screen_capture
