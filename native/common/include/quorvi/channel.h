// Bounded channel with separate sending and receiving ends. The channel is
// closed when every Sender is gone or the Receiver is gone; a receiver
// blocked in recv_for wakes on close. Every wait takes a time limit.
//
// This is the one channel of the tree (ready reports, subscription reports,
// the request listener's responses, the game server's startup report). It
// takes a mutex, so it is not for PipeWire's real-time thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvi/assertion.h"

namespace quorvi {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Timeout, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status == Received
};

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Never blocks: Full when `capacity` values are waiting.
  SendStatus try_send(T value) {
    if (!core_) return SendStatus::Closed;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->queue.size() >= core_->capacity) return SendStatus::Full;
      core_->queue.push_back(std::move(value));
    }
    core_->readable.notify_one();
    return SendStatus::Sent;
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  // Drops this end; the last sender's close wakes the receiver.
  void close() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      QUORVI_ASSERT(core_->senders > 0);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits at most `limit` for a value. Values already queued are still
  // delivered after the last sender has gone; Closed only once drained.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    const bool ready = core_->readable.wait_for(
        lock, limit, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) {
      std::optional<T> value(std::move(core_->queue.front()));
      core_->queue.pop_front();
      return {RecvStatus::Received, std::move(value)};
    }
    return {ready ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
  }

  Received<T> try_recv() { return recv_for(std::chrono::nanoseconds(0)); }

  void close() {
    if (!core_) return;
    std::deque<T> leftover;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      leftover.swap(core_->queue);  // destroyed outside the lock
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  QUORVI_ASSERT(capacity > 0);
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorvi
