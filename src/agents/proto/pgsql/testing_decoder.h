/*
 * Builds PostgreSQL wire messages as byte vectors for tests and feeds them to a connection state
 * through its real request and response handlers. The builders compose big-endian integers and
 * NUL-terminated strings into typed messages through msg, or into untyped ones for startup and the
 * SSL request. TestStream turns each byte run into one buffered TCP packet with consecutive
 * sequence numbers. Conn wraps a PostgreSQLConnectionState, a fake clock and a collecting sink,
 * pushes packets into one stream per direction and reads them back through a TcpReader on each
 * call.
 */
#pragma once
// Test helpers: wire messages of both directions, a packet stream reader with the capture
// reader's surface (contiguous packets only), and a connection harness that collects events.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/proto/pgsql/state.h"
#include "platform/clock/clock.h"

namespace zr::agents::proto::pgsql::fixtures {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v, high byte first; higher bits are dropped, so counts must fit in 16
// bits.
inline void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Big-endian: shifts of 24, 16, 8 and 0 write the most significant byte first, so 0x01020304
// becomes 01 02 03 04.
inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void putStr(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A typed message: type byte, length, body.
inline Bytes msg(uint8_t type, const Bytes& body) {
  // The length field counts itself and the body but not the type byte: query("x") has a 2-byte
  // body, so its length is 6 and the message is 7 bytes.
  Bytes b{type};
  put32(b, uint32_t(body.size() + 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Joins the parts in order, which lets one packet carry several messages, as login's response
// does.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frontend.
inline Bytes startup(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  Bytes body;
  put32(body, 0x00030000);
  for (const auto& [k, v] : params) {
    putStr(body, k);
    putStr(body, v);
  }
  // An empty name ends the pair list, so the body ends with two NULs after the last value, or with
  // one when params is empty.
  body.push_back(0);
  // There is no type byte here: the message starts with its length, which again counts its own 4
  // bytes.
  Bytes b;
  put32(b, uint32_t(body.size() + 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes untyped(uint32_t code, const Bytes& rest = {}) {
  Bytes b;
  // The length of 8 covers the length field and the code; rest adds its own size.
  put32(b, uint32_t(8 + rest.size()));
  put32(b, code);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
inline Bytes sslRequest() { return untyped(80877103); }
inline Bytes query(std::string_view sql) {
  Bytes body;
  putStr(body, sql);
  return msg('Q', body);
}
inline Bytes parse(std::string_view name, std::string_view sql, std::initializer_list<uint32_t> oids = {}) {
  Bytes body;
  putStr(body, name);
  putStr(body, sql);
  // The parameter type count is 16-bit and each type oid is 32-bit.
  put16(body, uint32_t(oids.size()));
  for (uint32_t o : oids) put32(body, o);
  return msg('P', body);
}
// One bind parameter; when null is set, bytes is ignored.
struct Value {
  bool null = false;
  Bytes bytes;
};
inline Value text(std::string_view s) { return Value{false, str(s)}; }
inline Value null() { return Value{true, {}}; }
inline Bytes bind(std::string_view portal, std::string_view stmt, std::initializer_list<uint16_t> codes,
                  std::initializer_list<Value> values, std::initializer_list<uint16_t> results = {}) {
  Bytes body;
  putStr(body, portal);
  putStr(body, stmt);
  // Format codes, then values, then result format codes, each list preceded by its 16-bit count.
  put16(body, uint32_t(codes.size()));
  for (uint16_t c : codes) put16(body, c);
  put16(body, uint32_t(values.size()));
  for (const auto& v : values) {
    if (v.null) {
      // NULL is sent as length 0xFFFFFFFF with no bytes after it.
      put32(body, 0xFFFFFFFF);
    } else {
      put32(body, uint32_t(v.bytes.size()));
      body.insert(body.end(), v.bytes.begin(), v.bytes.end());
    }
  }
  put16(body, uint32_t(results.size()));
  for (uint16_t c : results) put16(body, c);
  return msg('B', body);
}
inline Bytes describe(char kind, std::string_view name) {
  // The kind byte is written as given, before the NUL-terminated name.
  Bytes body{uint8_t(kind)};
  putStr(body, name);
  return msg('D', body);
}
inline Bytes execute(std::string_view portal, uint32_t limit = 0) {
  Bytes body;
  putStr(body, portal);
  put32(body, limit);
  return msg('E', body);
}
inline Bytes closeMsg(char kind, std::string_view name) {
  Bytes body{uint8_t(kind)};
  putStr(body, name);
  return msg('C', body);
}
// An empty body gives a 5-byte message: the type byte and a length of 4.
inline Bytes sync() { return msg('S', {}); }
inline Bytes flush() { return msg('H', {}); }
inline Bytes terminate() { return msg('X', {}); }
inline Bytes functionCall(uint32_t oid) {
  Bytes body;
  put32(body, oid);
  // No argument format codes, no arguments and result format 0, so the call carries only the
  // function oid.
  put16(body, 0);
  put16(body, 0);
  put16(body, 0);
  return msg('F', body);
}

// Backend.
inline Bytes authOk() {
  // Same bytes as auth(0).
  Bytes body;
  put32(body, 0);
  return msg('R', body);
}
inline Bytes auth(uint32_t kind, const Bytes& extra = {}) {
  Bytes body;
  put32(body, kind);
  body.insert(body.end(), extra.begin(), extra.end());
  return msg('R', body);
}
inline Bytes paramStatus(std::string_view k, std::string_view v) {
  Bytes body;
  putStr(body, k);
  putStr(body, v);
  return msg('S', body);
}
inline Bytes keyData(uint32_t pid, uint32_t key) {
  Bytes body;
  put32(body, pid);
  put32(body, key);
  return msg('K', body);
}
inline Bytes ready(char status = 'I') { return msg('Z', Bytes{uint8_t(status)}); }
inline Bytes complete(std::string_view tag) {
  Bytes body;
  putStr(body, tag);
  return msg('C', body);
}
inline Bytes rowDesc(std::span<const std::string_view> names) {
  Bytes body;
  put16(body, uint32_t(names.size()));
  for (auto n : names) {
    putStr(body, n);
    // Each name is followed by 18 zero bytes for the remaining per-field attributes, so all of
    // them read as 0.
    body.resize(body.size() + 18, 0);
  }
  return msg('T', body);
}
// Views the list as a span, so both overloads build identical bytes.
inline Bytes rowDesc(std::initializer_list<std::string_view> names) { return rowDesc({names.begin(), names.size()}); }
inline Bytes dataRow(std::initializer_list<std::string_view> cols) {
  Bytes body;
  // There is no NULL form here: an empty string_view gives a zero-length value.
  put16(body, uint32_t(cols.size()));
  for (auto c : cols) {
    put32(body, uint32_t(c.size()));
    body.insert(body.end(), c.begin(), c.end());
  }
  return msg('D', body);
}
// Returns a bare body, not a message: each field is a code byte plus a NUL-terminated value, and a
// final NUL ends the list; error and notice wrap it.
inline Bytes fields(std::initializer_list<std::pair<char, std::string_view>> f) {
  Bytes body;
  for (const auto& [t, v] : f) {
    body.push_back(uint8_t(t));
    putStr(body, v);
  }
  body.push_back(0);
  return body;
}
inline Bytes error(std::string_view severity, std::string_view code, std::string_view message = "boom") {
  // The severity is written twice, under 'S' and under 'V'.
  return msg('E', fields({{'S', severity}, {'V', severity}, {'C', code}, {'M', message}}));
}
inline Bytes notice(std::string_view severity, std::string_view code = "01000") {
  return msg('N', fields({{'S', severity}, {'V', severity}, {'C', code}, {'M', "note"}}));
}
inline Bytes parseComplete() { return msg('1', {}); }
inline Bytes bindComplete() { return msg('2', {}); }
inline Bytes closeComplete() { return msg('3', {}); }
inline Bytes noData() { return msg('n', {}); }
inline Bytes suspended() { return msg('s', {}); }
inline Bytes emptyQuery() { return msg('I', {}); }
inline Bytes notification(uint32_t pid, std::string_view channel, std::string_view payload) {
  Bytes body;
  put32(body, pid);
  putStr(body, channel);
  putStr(body, payload);
  return msg('A', body);
}

// Buffered packets of one direction: contiguous, one acknowledgement number, saved copies.
struct TestStream {
  tcp::sniffer::tcpStream stream;
  // push advances this by each payload's size, so the packets stay contiguous: 1000, then 1000
  // plus the first length.
  uint32_t nextSeq = 1000;
  uint32_t srcAddr = 0x0100000a;  // 10.0.0.1 in memory order
  uint16_t srcPort = 5000;

  void push(const Bytes& payload) {
    pcap::pkt::TcpPacket p;
    p.SrcAddr0 = srcAddr;
    p.Source = srcPort;
    p.DstAddr0 = 0x0100007f;
    p.Dest = 5432;
    p.IsIPv4 = true;
    p.Seq = nextSeq;
    // Every packet carries the same acknowledgement number.
    p.AckSeq = 1;
    // The buffer has one byte to spare, but Payload spans only payload.size(); Storage keeps the
    // buffer alive as long as the packet is.
    auto storage = std::shared_ptr<uint8_t[]>(new uint8_t[payload.size() + 1]);
    std::copy(payload.begin(), payload.end(), storage.get());
    p.Storage = storage;
    p.Payload = std::span<const uint8_t>(storage.get(), payload.size());
    p.Saved = true;
    nextSeq += uint32_t(payload.size());
    stream.packets.push_back(std::move(p));
  }
  size_t size() const { return stream.packets.size(); }
  // Drops the buffered packets; numbering continues from nextSeq.
  void clear() { stream.packets.clear(); }
};

// A fixed base plus ms, so tests write times as small offsets: T(1) is one millisecond after T(0).
inline Time T(int64_t ms) { return Time(std::chrono::milliseconds(1'700'000'000'000LL + ms)); }

// A connection collecting its events and with a fake clock; request and response runs go through the
// real handler entry points.
class Conn {
 public:
  // Wires the decoder, event sink and fake clock into the state, then calls OnClear so it starts
  // from a cleared connection.
  explicit Conn(DecoderSettings settings = {}, std::shared_ptr<const DecoderRuntime> runtime = nullptr) {
    s.setDecoder(NewDecoder(settings, std::move(runtime)));
    s.Events = sink;
    s.clock = &clock;
    s.OnClear();
  }
  // One run of the request stream, cut into the given packets.
  DecoderResponse request(Time ts, std::initializer_list<Bytes> packets) {
    // New packets are appended to any kept from earlier calls.
    for (const auto& p : packets) req.push(p);
    TcpReader r(&req.stream);
    const DecoderResponse d = s.OnRequest(ts, &r);
    // After DecoderNeedMore the packets stay buffered, so the next request call presents them
    // again with the new ones; any other result drops them.
    if (d != DecoderNeedMore) req.clear();
    return d;
  }
  DecoderResponse request(Time ts, const Bytes& bytes) { return request(ts, {bytes}); }
  DecoderResponse response(Time ts, std::initializer_list<Bytes> packets) {
    for (const auto& p : packets) resp.push(p);
    TcpReader r(&resp.stream);
    const DecoderResponse d = s.OnResponse(ts, &r);
    // Unlike request, only DecoderConsumed drops the response packets; every other result keeps
    // them for the next call.
    if (d == DecoderConsumed) resp.clear();
    return d;
  }
  DecoderResponse response(Time ts, const Bytes& bytes) { return response(ts, {bytes}); }
  // An exchange boundary, as the sniffer marks it.
  void reset() { s.OnReset(); }
  // Client logs in (startup, auth ok, pid, ready).
  void login(std::string_view user = "alice", std::string_view db = "shop", uint32_t pid = 4242) {
    // Startup at T(0), then the whole server reply in one packet at T(1), then a reset that ends
    // the exchange so later requests start a new one.
    request(T(0), startup({{"user", user}, {"database", db}, {"application_name", "app"}}));
    response(T(1), cat({authOk(), paramStatus("server_version", "15.4"), keyData(pid, 99), ready()}));
    reset();
  }
  // Also what a direct call of the state's functions finished (a handler call sends its own).
  std::vector<query::QueryEventPtr> events() {
    // flushEvents runs before Take so that events the state still holds reach the sink first.
    s.flushEvents();
    return sink->Take();
  }

  platform::clock::FakeClock clock;
  // Handed to the state as s.Events, so its events collect here.
  std::shared_ptr<VectorSink> sink = std::make_shared<VectorSink>();
  PostgreSQLConnectionState s;
  // One buffered stream per direction; request reads only req and response reads only resp.
  TestStream req;
  TestStream resp;
};

}  // namespace zr::agents::proto::pgsql::fixtures
