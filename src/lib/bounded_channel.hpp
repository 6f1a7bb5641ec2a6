#pragma once
// A bounded channel between two threads: send waits while the channel is
// full, receive waits while it is empty. Dropping the sending side closes
// the channel (the receiver drains what is left, then gets none); dropping
// the receiving side makes further sends return false at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vkcm {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while full. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value; none once the sender is gone and nothing is left.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return sender_gone_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending side: closes the channel when dropped.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> ch) : ch_(std::move(ch)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }
  bool send(T value) { return ch_ && ch_->send(std::move(value)); }
  void close() {
    if (ch_) ch_->close_sender();
    ch_.reset();
  }

 private:
  std::shared_ptr<BoundedChannel<T>> ch_;
};

// The receiving side: further sends fail when it is dropped.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<BoundedChannel<T>> ch) : ch_(std::move(ch)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }
  std::optional<T> receive() { return ch_ ? ch_->receive() : std::nullopt; }
  void close() {
    if (ch_) ch_->close_receiver();
    ch_.reset();
  }

 private:
  std::shared_ptr<BoundedChannel<T>> ch_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto ch = std::make_shared<BoundedChannel<T>>(capacity);
  return {ChannelSender<T>(ch), ChannelReceiver<T>(ch)};
}

}  // namespace vkcm
