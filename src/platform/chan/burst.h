#pragma once
// A thread's burst of work, such as one read of the packets a capture has ready. A sender that
// goes through the open burst holds its values back and sends them when the burst ends (or once
// it holds kHold on one channel): one lock of the channel and at most one wake-up of its
// receiver for many values, where each value alone would cost both. The receiver sees them
// somewhat later, never out of order. Outside a burst, or on a thread without one, the values
// go at once.
//
//   chan::Burst burst;             // opens this thread's burst
//   chan::Burst::Send(ch, v);      // held
//   burst.End();                   // sent; the burst stays open for more
//
// Whoever opens a burst must end it before waiting for anything that the held values may be
// needed for: a value held is not yet in its channel.
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/chan/chan.h"

namespace zr::platform::chan {

class Burst {
 public:
  // Past this many values held for one channel, they go at once.
  static constexpr std::size_t kHold = 64;

  // Opens this thread's burst. One opened while another is open is part of the outer one: it
  // holds nothing of its own, and ending it ends nothing.
  Burst() {
    if (current_ == nullptr) current_ = this;
  }
  // Ends the burst.
  ~Burst() {
    if (current_ != this) return;
    End();
    current_ = nullptr;
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Sends what is held, channel by channel in the order each was first held for, blocking as
  // Chan::SendBatch does.
  void End() {
    for (auto& h : held_) h->Flush();
  }

  // Whether this thread has a burst open: what Send gets is held until the burst ends.
  static bool Open() { return current_ != nullptr; }

  // Sends v on ch: held while this thread has a burst open, else at once (Chan::Send).
  template <class T>
  static void Send(const std::shared_ptr<Chan<T>>& ch, T v) {
    if (current_ == nullptr) {
      ch->Send(std::move(v));
      return;
    }
    HeldOn<T>& h = current_->heldFor(ch);
    h.values.push_back(std::move(v));
    if (h.values.size() >= kHold) h.Flush();
  }
  // Sends each value in order as Send does (the values may be moved from).
  template <class T>
  static void SendBatch(const std::shared_ptr<Chan<T>>& ch, std::span<T> values) {
    if (current_ == nullptr) {
      ch->SendBatch(values);
      return;
    }
    HeldOn<T>& h = current_->heldFor(ch);
    for (T& v : values) h.values.push_back(std::move(v));
    if (h.values.size() >= kHold) h.Flush();
  }

 private:
  struct Held {
    virtual ~Held() = default;
    virtual void Flush() = 0;
    const void* key = nullptr;
  };
  template <class T>
  struct HeldOn final : Held {
    std::shared_ptr<Chan<T>> ch;
    std::vector<T> values;
    void Flush() override {
      if (values.empty()) return;
      ch->SendBatch(values);
      values.clear();
    }
  };

  template <class T>
  HeldOn<T>& heldFor(const std::shared_ptr<Chan<T>>& ch) {
    // Almost every burst sends on one channel only.
    if (last_ != nullptr && last_->key == ch.get()) return static_cast<HeldOn<T>&>(*last_);
    for (auto& h : held_) {
      if (h->key == ch.get()) {
        last_ = h.get();
        return static_cast<HeldOn<T>&>(*h);
      }
    }
    auto h = std::make_unique<HeldOn<T>>();
    h->key = ch.get();
    h->ch = ch;
    h->values.reserve(kHold);
    last_ = h.get();
    held_.push_back(std::move(h));
    return static_cast<HeldOn<T>&>(*last_);
  }

  std::vector<std::unique_ptr<Held>> held_;
  Held* last_ = nullptr;
  static inline thread_local Burst* current_ = nullptr;
};

}  // namespace zr::platform::chan
