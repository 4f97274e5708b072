// Asynchronous decoding: a connection gets a processor task of its own. The capture task only
// copies each packet and queues it; the processor files the packets, calls the handler, and when a
// message stays incomplete waits with growing pauses before it offers the incomplete bytes to the
// handler and finally drops them.
#include <chrono>
#include <exception>

#include "agents/proto/tcp/sniffer/sniffer.h"
#include "log/log.h"
#include "platform/panic.h"
#include "platform/task/task.h"

namespace zr::agents::proto::tcp::sniffer {

using platform::clock::Duration;
using namespace std::chrono_literals;

namespace {

constexpr size_t kQueueSlots = 100;
constexpr Duration kFirstWait = 200ms;
constexpr Duration kForceAfter = 5s;

// Files one packet, and shares where the server's bytes now stand with the capture task.
PushResult push(tcpConnection& c, pcap::pkt::TcpPacket& p, bool reportIncompletePayload, bool captureResponses) {
  const PushResult r = c.pushPacket(p, reportIncompletePayload, captureResponses);
  c.shareResponseMarks();
  return r;
}

// The processor's loop; returns whether decoding was stopped.
bool processPackets(tcpConnection& c, TcpConnectionSniffer& s, platform::clock::Clock& clock,
                    const std::function<void()>& stopStep) {
  auto& ch = *c.pktChan;
  bool stopped = false;
  if (!s.reportIncompletePayload) {
    while (auto v = ch.Recv()) {
      if (!*v) break;
      if (stopped) continue;
      if (push(c, **v, false, s.captureResponses).stop) {
        stopStep();
        stopped = true;
      }
    }
    return stopped;
  }
  Duration wait{0};
  bool retried = false;
  bool side = false;  // the pending message is the client's
  for (;;) {
    if (wait == Duration{0}) {
      auto v = ch.Recv();
      if (!v || !*v) break;
      if (stopped) continue;
      const PushResult r = push(c, **v, true, s.captureResponses);
      if (r.stop) {
        stopStep();
        stopped = true;
      } else if (r.kept) {
        wait = kFirstWait;
        retried = false;
        side = (*v)->IsRequest;
      }
      continue;
    }
    std::optional<QueuedPacket> got;
    bool closed = false;
    bool timedOut = false;
    {
      platform::chan::Select sel(clock);
      sel.Recv(c.pktChan, [&](std::optional<QueuedPacket> v) {
        if (v) {
          got = std::move(v);
        } else {
          closed = true;
        }
      });
      sel.Until(clock.Now() + wait, [&] { timedOut = true; });
      sel.Wait();
    }
    if (closed) break;
    if (got) {
      if (!*got) break;
      const bool isRequest = (*got)->IsRequest;
      const PushResult r = push(c, **got, true, s.captureResponses);
      if (r.stop) {
        stopStep();
        stopped = true;
        wait = Duration{0};
      } else if (r.kept && isRequest == side) {
        retried = true;
      } else if (r.kept) {
        wait = kFirstWait;
        retried = false;
        side = isRequest;
      } else if (c.request.empty() && c.response.empty()) {
        wait = Duration{0};
        retried = false;
        side = isRequest;
      } else if ((side ? c.request : c.response).empty()) {
        // The waiting side is complete; the other direction still holds an unfinished message.
        wait = kFirstWait;
        retried = false;
        side = !side;
      }
      continue;
    }
    if (!timedOut) continue;
    if (!retried && wait <= kForceAfter) {
      wait *= 2;
      continue;
    }
    switch (c.sendPartialPayload(side, wait > kForceAfter, true)) {
      case PartialOffer::Nothing: wait *= 2; break;
      case PartialOffer::Shrunk: wait = kFirstWait; break;
      case PartialOffer::Emptied:
        wait = Duration{0};
        // Each direction is a stream of its own: the other one may wait as well.
        if (!(side ? c.response : c.request).empty()) {
          side = !side;
          wait = kFirstWait;
        }
        break;
    }
    retried = false;
  }
  return stopped;
}

}  // namespace

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  c->shareResponseMarks();
  c->syncStatus.store(statusAsync);
  activeAsyncConns.fetch_add(1);
  c->pktChan = platform::chan::Make<QueuedPacket>(kQueueSlots);
  platform::task::Go("tcp-conn", [c, s = shared_from_this()] { pktProcessorFunc(c, s); });
}

void pktProcessorFunc(std::shared_ptr<tcpConnection> c, std::shared_ptr<TcpConnectionSniffer> s) {
  bool stopped = false;
  bool panicked = false;
  auto stopStep = [&] {
    c->flagEncryptedConnection();
    s->sendEvent(ConnEncrypted);
  };
  try {
    stopped = processPackets(*c, *s, *s->clock_, stopStep);
  } catch (...) {
    panicked = true;
    const PanicValue t = DescribePanic(std::current_exception());
    log::Warnln("Recovered from panic:", s->device, t.text, t.stack);
    s->forgetConnection(c);
    // The capture task may be waiting on a full queue: empty it and close it, so that packets
    // sent from now on are dropped instead of waiting for a processor that is gone.
    while (c->pktChan->TryRecv().value) {
    }
    c->pktChan->Close();
  }
  try {
    if (!stopped) c->pushFIN(s->reportIncompletePayload, true, false);
    c->handler->OnClear();
    c->processingResponse = false;
    if (!panicked) c->pktChan->Close();
  } catch (...) {
    // The counters and the status still reach their final values.
  }
  c->handler.reset();
  c->request.clear();
  c->response.clear();
  s->activeAsyncConns.fetch_sub(1);
  c->syncStatus.store(statusClosed);
}

}  // namespace zr::agents::proto::tcp::sniffer
