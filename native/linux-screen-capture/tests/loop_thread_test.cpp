// The loop thread's teardown step that takes the stream listener out of the
// data thread's reach, against a real PipeWire data loop.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "pipewire_stream/loop_thread.h"
#include "pipewire_stream/pipewire_handles.h"
#include "quorvi/task_count.h"

using namespace linux_screen_capture;

namespace {

struct Removal {
  pw_data_loop* loop = nullptr;
  int count = 0;
  bool on_data_thread = false;
};

int forward_to_loop(pw_loop* loop, spa_invoke_func_t func, void* user_data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, true, user_data);
}

// What a loop whose queue is full answers; nothing is run.
int refuse(pw_loop*, spa_invoke_func_t, void*) { return -EPIPE; }

// A loop whose thread has not entered it yet runs an invoked function on
// the caller's thread: waits until the thread is in.
bool wait_until_running(pw_data_loop* data_loop) {
  for (int i = 0; i < 200; ++i) {
    const int in_thread = pw_loop_invoke(
        pw_data_loop_get_loop(data_loop),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* loop) {
          return pw_data_loop_in_thread(static_cast<pw_data_loop*>(loop)) ? 1 : 0;
        },
        0, nullptr, 0, true, data_loop);
    if (in_thread == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ListenerRemoval, NeverLeavesTheHookWhereTheDataThreadCanReachIt) {
  ensure_pipewire_initialised();
  struct Case {
    const char* name;
    BlockingInvoke invoke;
    bool on_data_thread;  // else here, with the data thread joined
  };
  const Case cases[] = {{"invoke runs", forward_to_loop, true}, {"invoke refused", refuse, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t threads_before = quorvi::count_threads();
    pw_data_loop* data_loop = pw_data_loop_new(nullptr);
    ASSERT_NE(data_loop, nullptr);
    ASSERT_EQ(pw_data_loop_start(data_loop), 0);
    ASSERT_TRUE(wait_until_running(data_loop));
    ASSERT_EQ(quorvi::count_threads(), threads_before + 1);

    spa_hook_list listeners{};
    spa_hook_list_init(&listeners);
    Removal removal{data_loop};
    spa_hook hook{};
    static const int events = 0;
    spa_hook_list_append(&listeners, &hook, &events, nullptr);
    hook.priv = &removal;
    hook.removed = [](spa_hook* h) {
      auto* r = static_cast<Removal*>(h->priv);
      ++r->count;
      r->on_data_thread = pw_data_loop_in_thread(r->loop);
    };

    EXPECT_EQ(remove_hook_beyond_data_thread(hook, data_loop, c.invoke), c.on_data_thread);
    EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
    EXPECT_EQ(removal.count, 1);
    EXPECT_EQ(removal.on_data_thread, c.on_data_thread);
    const std::size_t running = c.on_data_thread ? threads_before + 1 : threads_before;
    EXPECT_EQ(quorvi::count_threads(), running);  // the fallback returns once the thread is joined
    pw_data_loop_destroy(data_loop);
    EXPECT_EQ(quorvi::settled_count(threads_before, quorvi::count_threads), threads_before);
  }
}

TEST(ListenerRemoval, WithoutADataLoopTheHookIsRemovedHere) {
  spa_hook_list listeners{};
  spa_hook_list_init(&listeners);
  spa_hook hook{};
  static const int events = 0;
  spa_hook_list_append(&listeners, &hook, &events, nullptr);
  EXPECT_FALSE(remove_hook_beyond_data_thread(hook, nullptr, refuse));
  EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
}

}  // namespace
