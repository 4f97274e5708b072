#pragma once
// Where a decoder puts its finished query events, in one batch per handler call. The driver's sink
// sends them on the query-event
// channel and waits while it is full, which stalls the connection's decoding and so the capture
// that feeds it: the consumers must keep up. Tests and fuzz targets collect into a vector and
// never wait.
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "agents/proto/query/query.h"
// g++ 12 at -O2 takes the moved-from optional<shared_ptr> in the channel's ring for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "platform/chan/burst.h"
#include "platform/chan/chan.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zr::agents::proto::pgsql {

using EventChan = std::shared_ptr<platform::chan::Chan<query::QueryEventPtr>>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Takes one finished event; called on the connection's decoding thread, one call at a time per
  // connection (a sink shared by connections gets calls from several threads at once).
  virtual void Put(query::QueryEventPtr event) = 0;
  // Takes the finished events of one handler call, in order (the values may be moved from).
  virtual void PutBatch(std::span<query::QueryEventPtr> events) {
    for (auto& e : events) Put(std::move(e));
  }
  // The channel of a sink that only sends on it through the thread's burst (a ChannelSink), else
  // null: inside a burst a decoder hands its events to the burst itself, which holds them as the
  // sink would.
  const EventChan& Channel() const { return channel_; }

 protected:
  EventSink() = default;
  explicit EventSink(EventChan channel) : channel_(std::move(channel)) {}

 private:
  EventChan channel_;
};
using EventSinkPtr = std::shared_ptr<EventSink>;

// Sends on the channel and blocks while it is full; after the channel is closed the event is
// dropped. Inside a burst of the calling thread (the capture loop's read of ready packets) the
// events are held until the burst ends.
class ChannelSink final : public EventSink {
 public:
  explicit ChannelSink(EventChan events) : EventSink(std::move(events)) {}
  void Put(query::QueryEventPtr event) override { platform::chan::Burst::Send(Channel(), std::move(event)); }
  // One lock of the channel for the whole batch while it has room.
  void PutBatch(std::span<query::QueryEventPtr> events) override {
    platform::chan::Burst::SendBatch(Channel(), events);
  }
};

// Keeps every event in arrival order (one connection at a time: no lock).
class VectorSink final : public EventSink {
 public:
  void Put(query::QueryEventPtr event) override { events.push_back(std::move(event)); }
  // The collected events; the sink starts empty again.
  std::vector<query::QueryEventPtr> Take() { return std::exchange(events, {}); }

  std::vector<query::QueryEventPtr> events;
};

}  // namespace zr::agents::proto::pgsql
