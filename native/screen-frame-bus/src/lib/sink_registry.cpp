#include "lib/sink_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace screen_frame_bus {
namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<ScreenFrameSink>, std::less<>> sinks;
};

// Created empty on first use, once per process; never torn down, so a
// lookup from a capture thread during process exit stays safe.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

std::shared_ptr<ScreenFrameSink> get_sink(std::string_view name) {
  Registry& r = registry();
  std::shared_lock read(r.lock);
  if (r.sinks.empty()) return nullptr;
  const auto it = r.sinks.find(name);
  return it == r.sinks.end() ? nullptr : it->second;
}

void register_sink(std::string name, std::shared_ptr<ScreenFrameSink> sink) {
  Registry& r = registry();
  std::shared_ptr<ScreenFrameSink> replaced;
  {
    std::unique_lock write(r.lock);
    auto& slot = r.sinks[std::move(name)];
    replaced = std::exchange(slot, std::move(sink));
  }
}

bool unregister_sink(std::string_view name) {
  Registry& r = registry();
  std::shared_ptr<ScreenFrameSink> removed;
  {
    std::unique_lock write(r.lock);
    const auto it = r.sinks.find(name);
    if (it == r.sinks.end()) return false;
    removed = std::move(it->second);
    r.sinks.erase(it);
  }
  return true;
}

}  // namespace screen_frame_bus
