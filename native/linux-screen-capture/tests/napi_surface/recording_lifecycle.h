/*
 * Appends kind and detail pairs under a mutex, so events can be queued on one thread and read on
 * another.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "napi_surface_linux/capture_inner.h"

// A lifecycle function that keeps what it is given.
class RecordingLifecycle final : public napi_surface_linux::LifecycleFunction {
 public:
  void queue(std::string_view kind, std::string_view detail) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(kind), std::string(detail));
  }
  // Returns a copy, so the caller can walk it after the lock is released.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};
