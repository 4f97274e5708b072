/*
 * Tests the filing of packets by tcpConnection: scripted client and server segments go through
 * pushPacket, and the test compares the Recorder handler's call log and, in the admission table,
 * the drop counters. Harness plays the capture task. Each packet lies in one shared buffer that is
 * overwritten with '#' right after pushPacket returns, so a kept byte that was not copied would
 * show up as '#' in a later log entry. The two tables cover ordering, retransmissions, mid-stream
 * joins and sequence wrap. The single tests cover saved copies, SYN marks, stream length limits,
 * partial offers, decoder stop and close.
 */
#include "agents/proto/tcp/sniffer/connection.h"

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/testing_handler.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using fixtures::Consume;
using fixtures::NeedMore;
using fixtures::Policy;
using fixtures::Recorder;
using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagPSH;
using pcap::pkt::kFlagSYN;
using Log = std::vector<std::string>;

// One scripted segment. Flags default to ACK|PSH, so a plain step is a data segment that also
// acknowledges the other direction up to ack.
struct Step {
  bool isRequest;
  uint32_t seq;
  uint32_t ack;
  std::string payload;
  uint16_t flags = kFlagACK | kFlagPSH;
};
// A client (request) step; S below builds the server (response) step.
Step R(uint32_t seq, uint32_t ack, std::string p, uint16_t flags = kFlagACK | kFlagPSH) {
  return {true, seq, ack, std::move(p), flags};
}
Step S(uint32_t seq, uint32_t ack, std::string p, uint16_t flags = kFlagACK | kFlagPSH) {
  return {false, seq, ack, std::move(p), flags};
}

// Leaves every request buffered, so each new request packet makes the handler see the whole grown
// stream again ("req 'aaa'", then "req 'aaabbb'"), while responses are taken at once.
DecoderResponse RequestsNeedMore(bool isRequest, TcpReader&) { return isRequest ? DecoderNeedMore : DecoderConsumed; }
// Takes every byte offered, as a decoder does that reads whole messages.
DecoderResponse TakeAll(bool, TcpReader& r) {
  r.Clear();
  return DecoderConsumed;
}
// The mirror of RequestsNeedMore: responses stay buffered and grow, requests are taken.
DecoderResponse ResponsesNeedMore(bool isRequest, TcpReader&) { return isRequest ? DecoderConsumed : DecoderNeedMore; }
// A request makes the handler return DecoderStop, which pushPacket reports as PushResult::stop
// (see the DecoderStop test).
DecoderResponse RequestsStop(bool isRequest, TcpReader&) { return isRequest ? DecoderStop : DecoderConsumed; }
// Takes a message once its bytes end with '.', as a decoder of messages ended by '.' would.
DecoderResponse UpToDot(bool, TcpReader& r) {
  // Reads through a copy, so returning DecoderNeedMore leaves the real reader's position where it
  // was.
  TcpReader copy = r;
  std::string bytes(copy.RemainingBytes(), '\0');
  copy.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  // An empty offer, or one not ending in '.', leaves every byte buffered for the next call.
  if (bytes.empty() || bytes.back() != '.') return DecoderNeedMore;
  r.Clear();
  return DecoderConsumed;
}

// Feeds steps to one connection the way the capture task does: each packet points into a buffer
// that is overwritten as soon as pushPacket returns.
struct Harness {
  // The Recorder is installed as the connection's handler; the harness keeps its own pointer to
  // read the log and capture times afterwards.
  explicit Harness(Policy p) : h(std::make_shared<Recorder>(std::move(p))) { c.handler = h; }
  PushResult Push(const Step& s) {
    // Each step is stamped one second after the previous one, so the n-th pushed step carries n *
    // 1e9 nanoseconds.
    ts += 1000000000;
    pcap::pkt::TcpPacket p = fixtures::MakePacket(s.isRequest, s.seq, s.ack, s.payload, s.flags, buf, ts);
    // reportIncomplete is passed as the flag of partial offers; responses are always captured.
    PushResult r = c.pushPacket(p, reportIncomplete, true);
    // Overwriting the buffer stands for the capture library reusing it, so a packet kept without a
    // saved copy would later read as '#'.
    std::fill(buf.begin(), buf.end(), '#');
    return r;
  }
  tcpConnection c;
  std::shared_ptr<Recorder> h;
  std::vector<uint8_t> buf;
  int64_t ts = 0;
  // On by default; OverloadedStreamWithoutIncompleteOffers turns it off.
  bool reportIncomplete = true;
};

// One scenario: its name, the handler's policy, the segments in arrival order, and the expected
// handler calls.
struct Case {
  const char* name;
  Policy policy;
  std::vector<Step> steps;
  Log want;
};

// Lets gtest print a failing case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Log entries name the handler calls in order: "reset" marks an exchange boundary, and in the
// handshake row one "clear" comes for the SYN and one for the SYN-ACK. In the wrap row, 0xFFFFFFFE
// plus two bytes ends at 0, so R(0, ...) is the next in-order segment, and the server's ack of 2
// covers all four bytes.
const Case kCases[] = {
    {"request split over three packets: offered as each arrives, kept while the response comes",
     RequestsNeedMore,
     {R(100, 7, "aaa"), R(103, 7, "bbb"), R(106, 7, "ccc"), S(500, 109, "resp")},
     {"reset", "req 'aaa'", "req 'aaabbb'", "req 'aaabbbccc'", "resp 'resp'"}},
    {"duplicates of buffered packets",
     RequestsNeedMore,
     {R(100, 7, "aaa"), R(100, 7, "aaa"), R(103, 7, "bbb"), R(103, 7, "bbb"), S(500, 106, "ok")},
     {"reset", "req 'aaa'", "req 'aaabbb'", "resp 'ok'"}},
    {"retransmissions after the stream was emptied",
     Consume,
     {R(100, 7, "aaa"), R(100, 7, "aaa"), R(103, 7, "bbb"), R(100, 7, "aaa"), S(500, 106, "ok")},
     {"reset", "req 'aaa'", "req 'bbb'", "resp 'ok'"}},
    {"partial retransmission after the stream was emptied",
     Consume,
     {R(100, 7, "aaabbb"), R(103, 7, "bbb"), S(500, 106, "ok")},
     {"reset", "req 'aaabbb'", "resp 'ok'"}},
    {"retransmission overlapping the last packet's tail",
     Consume,
     {R(100, 7, "aaa"), R(103, 7, "bbb"), R(104, 7, "bbcc"), S(500, 108, "ok")},
     {"reset", "req 'aaa'", "req 'bbb'", "req 'cc'", "resp 'ok'"}},
    {"segment before the first one seen never restarts the stream",
     RequestsNeedMore,
     {R(110, 7, "bbb"), R(105, 7, "aaaaaa"), S(500, 113, "ok")},
     {"reset", "req 'bbb'", "resp 'ok'"}},
    {"retransmission in front of the buffered bytes is dropped",
     RequestsNeedMore,
     {R(110, 7, "bbb"), R(107, 7, "aaa"), S(500, 113, "ok")},
     {"reset", "req 'bbb'", "resp 'ok'"}},
    {"out of order inside the buffered message",
     RequestsNeedMore,
     {R(100, 7, "aa"), R(104, 7, "cc"), R(102, 7, "bb"), S(500, 106, "ok")},
     {"reset", "req 'aa'", "req 'aabbcc'", "resp 'ok'"}},
    {"handshake and first exchange",
     Consume,
     {R(1000, 0, "", kFlagSYN), S(5000, 1001, "", kFlagSYN | kFlagACK), R(1001, 5001, "startup"), S(5001, 1008, "R")},
     {"clear", "clear", "reset", "req 'startup'", "resp 'R'"}},
    {"joined mid-stream: server bytes sent before the first client byte seen answer nothing seen",
     Consume,
     {R(100, 7, "q"), S(7, 100, "stray"), S(12, 101, "late"), R(101, 16, "q2"), S(16, 103, "ok")},
     {"reset", "req 'q'", "resp 'late'", "reset", "req 'q2'", "resp 'ok'"}},
    {"joined mid-stream: the first answer starts the server's stream, whatever came before it",
     Consume,
     {R(100, 7, "q"), S(20, 101, "r1"), S(22, 101, "r2")},
     {"reset", "req 'q'", "resp 'r1'", "resp 'r2'"}},
    {"an unfinished response stays while the client sends on",
     ResponsesNeedMore,
     {R(100, 7, "q"), S(7, 101, "part"), R(101, 11, "q2"), S(11, 103, "rest")},
     {"reset", "req 'q'", "resp 'part'", "req 'q2'", "resp 'partrest'"}},
    {"a response split inside a message around a client segment that acknowledges its first half",
     ResponsesNeedMore,
     {R(100, 7, "q1"), S(7, 102, "aaaa"), R(102, 11, "q2"), S(11, 102, "bbbb"), S(15, 104, "cc")},
     {"reset", "req 'q1'", "resp 'aaaa'", "req 'q2'", "resp 'aaaabbbb'", "resp 'aaaabbbbcc'"}},
    {"a server answering with an acknowledgement behind the client's last byte",
     Consume,
     {R(100, 7, "q1"), R(102, 7, "q2"), S(7, 102, "r1"), S(9, 102, "r2"), S(11, 104, "r3")},
     {"reset", "req 'q1'", "req 'q2'", "resp 'r1'", "resp 'r2'", "resp 'r3'"}},
    {"pipelined requests: each answered in turn, the exchange boundary only once both sides rest",
     Consume,
     {R(100, 7, "q1"), R(102, 7, "q2"), S(7, 102, "r1"), R(104, 9, "q3"), S(9, 104, "r2"), S(11, 106, "r3"),
      R(106, 13, "q4")},
     {"reset", "req 'q1'", "req 'q2'", "resp 'r1'", "reset", "req 'q3'", "resp 'r2'", "resp 'r3'", "reset",
      "req 'q4'"}},
    {"response in two packets",
     Consume,
     {R(100, 7, "q"), S(7, 101, "r1"), S(9, 101, "r2"), R(101, 11, "q2")},
     {"reset", "req 'q'", "resp 'r1'", "resp 'r2'", "reset", "req 'q2'"}},
    {"sequence wrap inside a message",
     RequestsNeedMore,
     {R(0xFFFFFFFE, 7, "ab"), R(0, 7, "cd"), S(500, 2, "ok")},
     {"reset", "req 'ab'", "req 'abcd'", "resp 'ok'"}},
};

// Runs every entry of kCases on a fresh connection.
class TrackerTest : public ::testing::TestWithParam<Case> {};

// A new harness per case, so no stream state carries over between scenarios.
TEST_P(TrackerTest, HandlerCalls) {
  const Case& c = GetParam();
  Harness h(c.policy);
  for (const auto& s : c.steps) h.Push(s);
  EXPECT_EQ(h.h->Log(), c.want);
}

// gtest test names must be identifiers, so every character that is not alphanumeric becomes '_';
// the unsigned char cast keeps isalnum defined for negative char values.
INSTANTIATE_TEST_SUITE_P(Scenarios, TrackerTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// The admission rules, one row each: what reaches the handler, and what was dropped and why
// ("reason=segments/bytes").
struct AdmissionCase {
  const char* name;
  Policy policy;
  std::vector<Step> steps;
  Log want;
  // The expected Drops text: empty when nothing was dropped, otherwise the reasons in enum order,
  // separated by spaces.
  std::string drops;
};

// Prints a failing case by its name.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

const AdmissionCase kAdmission[] = {
    {"taken mark: an old retransmission after the answer is stale",
     Consume,
     {R(100, 7, "q1"), S(7, 102, "r1"), R(102, 9, "q2"), S(9, 104, "r2"), R(100, 7, "q1")},
     {"reset", "req 'q1'", "resp 'r1'", "reset", "req 'q2'", "resp 'r2'"},
     "stale_retransmission=1/2"},
    {"a resend of buffered bytes of an unfinished message is a duplicate",
     RequestsNeedMore,
     {R(100, 7, "aaa"), S(500, 103, "ok"), R(101, 7, "aa")},
     {"reset", "req 'aaa'", "resp 'ok'"},
     "duplicate=1/2"},
    {"trim: a segment straddling the taken mark brings only its new bytes",
     Consume,
     {R(100, 7, "aaa"), R(101, 7, "aaBB"), S(500, 105, "ok")},
     {"reset", "req 'aaa'", "req 'BB'", "resp 'ok'"},
     "trimmed_overlap=1/2"},
    {"reorder: a segment in front of the buffered ones is inserted in order",
     Consume,
     {R(100, 7, "aa"), R(104, 7, "cc"), R(102, 7, "bb"), S(500, 106, "ok")},
     {"reset", "req 'aa'", "req 'bbcc'", "resp 'ok'"},
     ""},
    {"reorder: nothing behind a gap is offered on arrival, all of it once the gap is filled",
     Consume,
     {R(100, 7, "aa"), R(106, 7, "dd"), R(102, 7, "bb"), R(104, 7, "cc"), S(500, 108, "ok")},
     {"reset", "req 'aa'", "req 'bbccdd'", "resp 'ok'"},
     ""},
    {"duplicates and overlaps keep the first copy of each byte",
     RequestsNeedMore,
     {R(100, 7, "aaaa"), R(106, 7, "cc"), R(102, 7, "pqrstu"), R(106, 7, "XX"), S(500, 108, "ok")},
     {"reset", "req 'aaaa'", "req 'aaaarscc'", "resp 'ok'"},
     "duplicate=1/2 trimmed_overlap=1/4"},
    {"SYN retransmission after the first data segment",
     Consume,
     {R(1000, 0, "", kFlagSYN), S(5000, 1001, "", kFlagSYN | kFlagACK), R(1001, 5001, "startup"),
      R(1000, 0, "", kFlagSYN), S(5000, 1001, "", kFlagSYN | kFlagACK), S(5001, 1008, "R")},
     {"clear", "clear", "reset", "req 'startup'", "resp 'R'"},
     "syn_retransmission=2/0"},
    {"SYN before the bytes seen when the handshake was not in view",
     Consume,
     {R(1001, 5001, "startup"), R(1000, 0, "", kFlagSYN), S(5001, 1008, "R")},
     {"reset", "req 'startup'", "resp 'R'"},
     "syn_retransmission=1/0"},
    {"SYN with a new initial sequence number starts over",
     Consume,
     {R(1001, 5001, "q"), R(90000, 0, "", kFlagSYN), S(7000, 90001, "", kFlagSYN | kFlagACK), R(90001, 7001, "s"),
      S(7001, 90002, "R")},
     {"reset", "req 'q'", "clear", "clear", "reset", "req 's'", "resp 'R'"},
     "restart=1/0"},
    {"sequence wrap: trim and stale test modulo 2^32",
     Consume,
     {R(0xFFFFFFFE, 7, "ab"), R(0xFFFFFFFE, 7, "abcd"), R(0xFFFFFFFF, 7, "b"), S(500, 2, "ok")},
     {"reset", "req 'ab'", "req 'cd'", "resp 'ok'"},
     "stale_retransmission=1/1 trimmed_overlap=1/2"},
    {"stray response and its retransmission",
     Consume,
     {R(100, 7, "q"), S(7, 100, "stray"), S(7, 100, "stray"), R(101, 7, "q2"), S(12, 103, "ok")},
     {"reset", "req 'q'", "req 'q2'", "resp 'ok'"},
     "stale_retransmission=1/5 stray_response=1/5"},
    {"stray responses in a row: the next in-order one that acknowledges no client byte seen is stray too",
     Consume,
     {R(100, 7, "q"), S(7, 100, "stray"), S(12, 100, "more"), S(16, 101, "ok")},
     {"reset", "req 'q'", "resp 'ok'"},
     "stray_response=2/9"},
    {"missing bytes the peer acknowledged are given up after a few more packets",
     TakeAll,
     {R(100, 7, "q"), S(7, 101, "r1"), S(11, 101, "r3"), R(101, 13, "a"), R(102, 13, "b"), R(103, 13, "c"),
      R(104, 13, "d"), R(105, 13, "e"), R(106, 13, "f"), R(107, 13, "g"), R(108, 13, "h"), S(9, 109, "r2")},
     {"reset", "req 'q'", "resp 'r1'", "req 'a'", "req 'b'", "req 'c'", "req 'd'", "req 'e'", "req 'f'", "req 'g'",
      "req 'h'", "resp eof", "resp 'r3'"},
     "stale_retransmission=1/2 gap=1/2"},
    {"a missing byte filled before the reorder tolerance runs out is decoded",
     TakeAll,
     {R(100, 7, "q"), S(7, 101, "r1"), S(11, 101, "r3"), R(101, 13, "a"), S(9, 102, "r2")},
     {"reset", "req 'q'", "resp 'r1'", "req 'a'", "resp 'r2r3'"},
     ""},
    {"an unfinished response whose rest the client acknowledged before it came is given up after a few more packets",
     UpToDot,
     {R(100, 7, "q."), S(7, 102, "a."), R(102, 20, "q2."), S(9, 105, "bb"), R(105, 11, "c1."), R(108, 11, "c2."),
      R(111, 11, "c3."), R(114, 11, "c4."), R(117, 11, "c5."), R(120, 11, "c6."), R(123, 11, "c7.")},
     {"reset", "req 'q.'", "resp 'a.'", "reset", "req 'q2.'", "resp 'bb'", "req 'c1.'", "req 'c2.'", "req 'c3.'",
      "req 'c4.'", "req 'c5.'", "req 'c6.'", "req 'c7.'", "resp 'bb'", "resp eof"},
     "incomplete=1/2"},
    {"an unfinished request whose rest the server acknowledged before it came is given up after a few more packets",
     UpToDot,
     {R(100, 7, "q."), S(7, 110, "a."), R(102, 9, "bb"), S(9, 102, "s1."), S(12, 102, "s2."), S(15, 102, "s3."),
      S(18, 102, "s4."), S(21, 102, "s5."), S(24, 102, "s6."), S(27, 102, "s7.")},
     {"reset", "req 'q.'", "resp 'a.'", "reset", "req 'bb'", "resp 's1.'", "resp 's2.'", "resp 's3.'", "resp 's4.'",
      "resp 's5.'", "resp 's6.'", "resp 's7.'", "req 'bb'", "req eof"},
     "incomplete=1/2"},
    {"an answer acknowledging the client's FIN answers the request",
     Consume,
     {R(100, 7, "q"), R(101, 7, "", kFlagFIN | kFlagACK), S(7, 102, "answer")},
     {"reset", "req 'q'", "resp 'answer'"},
     ""},
};

// Formats the counters as "reason=segments/bytes". Reasons with no segments are skipped, since Add
// always bumps both counts together.
std::string Drops(const DropCounters& d) {
  std::string out;
  for (int r = 0; r < kDropReasons; r++) {
    if (d.segments[r] == 0) continue;
    if (!out.empty()) out += " ";
    out += std::string(String(static_cast<DropReason>(r))) + "=" + std::to_string(d.segments[r].load()) + "/" +
           std::to_string(d.bytes[r].load());
  }
  return out;
}

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

// The counters are attached before the first push, since the connection counts nothing while drops
// is unset.
TEST_P(AdmissionTest, HandlerCallsAndDrops) {
  const AdmissionCase& c = GetParam();
  Harness h(c.policy);
  DropCounters drops;
  h.c.drops = &drops;
  for (const auto& s : c.steps) h.Push(s);
  EXPECT_EQ(h.h->Log(), c.want);
  EXPECT_EQ(Drops(drops), c.drops);
}

// Same name rule as for the scenario suite.
INSTANTIATE_TEST_SUITE_P(Rules, AdmissionTest, ::testing::ValuesIn(kAdmission), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// Joined mid-stream, the first segment seen is where the stream starts, and it is handed on at
// once: the handler may keep a position inside it. A segment that arrives later in front of it
// cannot go before that position, so it is dropped as a resend of bytes from before the capture;
// every message the handler frames is still handed once and whole.
TEST(Tracker, SegmentInFrontOfTheFirstSeenIsStale) {
  std::vector<std::string> messages;
  Offset saved;
  Harness h([&](bool isRequest, TcpReader& r) {
    if (!isRequest) return DecoderConsumed;
    // Resumes at the position the handler saved on its previous call.
    r.Load(saved);
    r.validate();
    uint8_t m[2];
    while (!r.Read(m).eof) messages.emplace_back(reinterpret_cast<const char*>(m), 2);
    // Saves the place in front of the unfinished message for the next offer.
    saved = r.TrimAndSave();
    return DecoderNeedMore;
  });
  DropCounters drops;
  h.c.drops = &drops;
  // 110 "m1m" yields "m1" and leaves "m". 107 "xyz" covers 107..109, in front of the first byte
  // seen, so it is stale (1 segment, 3 bytes). 113 "2" completes "m2".
  for (const Step& s : {R(110, 7, "m1m"), R(107, 7, "xyz"), R(113, 7, "2"), S(500, 114, "ok")}) h.Push(s);
  EXPECT_EQ(messages, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(Drops(drops), "stale_retransmission=1/3");
}

// A segment that arrives with nothing buffered is read where it lies; what the handler leaves of it
// must survive the capture buffer's reuse, at the place the handler saved, in either direction.
TEST(Tracker, SegmentsLeftPartlyReadAreResumedWhereTheHandlerStopped) {
  // Indexed by isRequest: [1] collects requests, [0] responses.
  std::vector<std::string> taken[2];
  Offset saved[2];
  Harness h([&](bool isRequest, TcpReader& r) {
    // Takes 3-byte messages and keeps its place in front of an unfinished one.
    r.Load(saved[isRequest]);
    std::string m(3, '\0');
    while (!r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.data()), m.size())).eof)
      taken[isRequest].push_back(m);
    // When whole messages used every byte, the saved place is reset and the reader cleared so the
    // stream can empty; otherwise the handler keeps its place in front of the leftover.
    if (r.RemainingBytes() == 0) {
      saved[isRequest].Reset();
      r.Clear();
      return DecoderConsumed;
    }
    saved[isRequest] = r.TrimAndSave();
    return DecoderNeedMore;
  });
  // Messages straddle packets, for example "aaab" yields "aaa" and leaves "b", which "bbcc"
  // completes. The server's "rrrs" arrives between request packets, so both directions carry
  // leftovers across the buffer's reuse.
  const std::vector<Step> steps = {R(100, 7, "aaab"), R(104, 7, "bbcc"), R(108, 7, "cdddee"), R(114, 7, "e"),
                                   R(115, 7, "fff"),  R(118, 7, "gg"),   S(7, 120, "rrrs"),   R(120, 7, "g"),
                                   S(11, 121, "ss"),  S(13, 121, "ttt"), S(16, 121, "u"),     S(17, 121, "uu")};
  for (const Step& s : steps) h.Push(s);
  EXPECT_EQ(taken[1], (std::vector<std::string>{"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg"}));
  EXPECT_EQ(taken[0], (std::vector<std::string>{"rrr", "sss", "ttt", "uuu"}));
  // Both end empty because the last packet of each direction completes its message ("gg" + "g",
  // "u" + "uu").
  EXPECT_TRUE(h.c.request.empty());
  EXPECT_TRUE(h.c.response.empty());
}

TEST(Tracker, KeptPacketsAreSavedCopies) {
  Harness h(RequestsNeedMore);
  // Kept because the policy wants more request bytes; seen below ends at 103 + 3 = 106.
  EXPECT_TRUE(h.Push(R(100, 7, "aaa")).kept);
  EXPECT_TRUE(h.Push(R(103, 7, "bbb")).kept);
  ASSERT_EQ(h.c.request.size(), 2u);
  // Every buffered packet must be a saved copy, since the harness buffer is overwritten after each
  // push.
  for (const auto& p : h.c.request.packets) EXPECT_TRUE(p.Saved);
  EXPECT_EQ(h.c.request.seen, 106u);
  // The flush offers the last readable packet's capture time.
  h.Push(S(500, 106, "ok"));
  ASSERT_EQ(h.h->times.size(), 3u);
  EXPECT_EQ(h.h->times[1].time_since_epoch().count(), 2000000000);
}

// The SYN at 1000 takes one sequence number, so the client's bytes are seen up to 1001; the SYN is
// marked, not buffered, and not kept.
TEST(Tracker, SynMarksTheClientStreamAndIsNotOffered) {
  Harness h(Consume);
  EXPECT_FALSE(h.Push(R(1000, 0, "", kFlagSYN)).kept);
  EXPECT_TRUE(h.c.request.marked);
  EXPECT_EQ(h.c.request.seen, 1001u);
  EXPECT_TRUE(h.c.request.empty());
  // An answer changes nothing of it: the client's bytes end where they end.
  h.Push(R(1001, 7, "q"));
  h.Push(S(7, 5, "r"));
  // 'q' at 1001 moves seen to 1002; the server's ack of 5 leaves it there.
  EXPECT_EQ(h.c.request.seen, 1002u);
}

TEST(Tracker, ForcedOfferAtTheStreamLimit) {
  // Relies on the limit of 400 being in force when this test runs.
  ASSERT_EQ(StreamLengthLimit(), 400u);
  Harness h(RequestsNeedMore);
  for (uint32_t i = 0; i < 400; i++) h.Push(R(1000 + i, 7, "x"));
  EXPECT_EQ(h.c.request.size(), 400u);
  // 401 entries: the "reset", then one offer of the growing message per packet.
  EXPECT_EQ(h.h->Log().size(), 401u);  // reset, then the message as each packet arrives
  h.Push(R(1400, 7, "y"));
  const Log log = h.h->Log();
  ASSERT_EQ(log.size(), 404u);
  // The 401st packet forces an offer of the full stream, then the "req eof" of giving it up, and
  // 'y' is filed alone.
  EXPECT_EQ(Log(log.end() - 3, log.end()), (Log{"req '" + std::string(400, 'x') + "'", "req eof", "req 'y'"}));
  EXPECT_EQ(h.c.request.size(), 1u);
}

TEST(Tracker, SmallStreamLimit) {
  // The limit is process-wide, so it is set back to 400 right after the pushes, before any check
  // that could end the test early.
  SetStreamLengthLimit(3);
  Harness h([](bool, TcpReader& r) {
    // Consumes one byte per call, as a decoder with a one-byte message would.
    r.Seek(1, 0);
    r.TrimAndSave();
    return DecoderNeedMore;
  });
  // Four contiguous two-byte packets (100, 102, 104, 106) against a limit of three.
  for (uint32_t i = 0; i < 4; i++) h.Push(R(100 + 2 * i, 7, "ab"));
  SetStreamLengthLimit(400);
  // The forced offer trimmed nothing (the reader was at the first packet), so the readable run
  // was dropped and the fourth packet filed alone.
  EXPECT_EQ(h.c.request.size(), 1u);
}

TEST(Tracker, OverloadedStreamWithoutIncompleteOffers) {
  // Without offers of incomplete messages a stream at the limit drops the rest of its message.
  SetStreamLengthLimit(3);
  Harness h(RequestsNeedMore);
  h.reportIncomplete = false;
  // Five one-byte packets against a limit of three, with incomplete offers off.
  for (uint32_t i = 0; i < 5; i++) h.Push(R(100 + i, 7, "x"));
  SetStreamLengthLimit(400);
  ASSERT_EQ(h.c.request.size(), 3u);
  // The three packets stay in the stream, but with empty payloads; only the first three offers
  // reach the log.
  for (const auto& p : h.c.request.packets) EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(h.h->Log(), (Log{"reset", "req 'x'", "req 'xx'", "req 'xxx'"}));
}

TEST(Tracker, UnreadablePacketsBehindAGap) {
  // The gap of 99 bytes between 'a' at 100 and the run at 200: with 16 unreadable packets behind
  // it nothing changes; with 17, the gap is given up.
  for (int unreadable : {16, 17}) {
    Harness h(RequestsNeedMore);
    h.Push(R(100, 7, "a"));
    std::string behind;
    for (int i = 0; i < unreadable; i++) {
      behind += static_cast<char>('b' + i);
      h.Push(R(static_cast<uint32_t>(200 + i), 7, std::string(1, static_cast<char>('b' + i))));
    }
    // Clears the log so only the partial offer's calls are compared.
    h.h->ClearLog();
    // A request offer, not forced, using the last packet's time.
    const PartialOffer r = h.c.sendPartialPayload(true, false, true);
    if (unreadable == 16) {
      EXPECT_EQ(r, PartialOffer::Nothing);
      EXPECT_EQ(h.h->Log(), (Log{"req 'a'"}));
      EXPECT_EQ(h.c.request.size(), 17u);
    } else {
      EXPECT_EQ(r, PartialOffer::Shrunk);
      // The gap shows as "req eof" before the run behind it is offered; the stream still holds 17
      // packets because the policy takes none of them.
      EXPECT_EQ(h.h->Log(), (Log{"req 'a'", "req eof", "req '" + behind + "'"}));
      EXPECT_EQ(h.c.request.size(), 17u);
    }
  }
}

TEST(Tracker, ForcedOfferOfRunsBehindGaps) {
  // Fifty one-byte packets with a gap behind each: the forced round drops the first run, the
  // following rounds (without force) drop one run each until at most 16 unreadable packets are left.
  Harness h(RequestsNeedMore);
  // One byte at every other sequence number, 100 to 198, so each packet is its own run behind a
  // one-byte gap.
  for (uint32_t i = 0; i < 50; i++) h.Push(R(100 + 2 * i, 7, "x"));
  ASSERT_EQ(h.c.request.size(), 50u);
  h.h->ClearLog();
  EXPECT_EQ(h.c.sendPartialPayload(true, true, true), PartialOffer::Shrunk);
  // The 17 left are the readable front plus 16 unreadable packets behind gaps; 33 runs were given
  // up, one "req eof" each.
  EXPECT_EQ(h.c.request.size(), 17u);
  const Log log = h.h->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "req eof"), 33);
  EXPECT_EQ(std::count(log.begin(), log.end(), "req 'x'"), 34);
  // The end of the connection flushes the rest.
  h.c.pushFIN(true, false, false);
  EXPECT_TRUE(h.c.request.empty());
}

TEST(Tracker, DecoderStop) {
  Harness h(RequestsStop);
  // The stop is reported, the packet is not kept, and the request stream is emptied at once.
  const PushResult r = h.Push(R(100, 7, "ssl"));
  EXPECT_TRUE(r.stop);
  EXPECT_FALSE(r.kept);
  EXPECT_TRUE(h.c.request.empty());
  h.c.flagEncryptedConnection();
  EXPECT_EQ(h.c.syncStatus.load(), statusSyncStopped);
  h.c.close(true);
  // After flagEncryptedConnection, close only logs "clear": no bytes are flushed.
  EXPECT_EQ(h.h->Log(), (Log{"reset", "req 'ssl'", "clear"}));  // no flush once stopped
  EXPECT_EQ(h.c.syncStatus.load(), statusClosed);
  EXPECT_EQ(h.c.handler, nullptr);
}

TEST(Tracker, CloseFlushesAndSwallowsPanics) {
  Harness h(RequestsNeedMore);
  h.Push(R(100, 7, "aaa"));
  // Every later handler call throws; close must still empty the stream, reach statusClosed and
  // drop the handler without letting the exception out.
  h.h->onCall = [] { throw std::runtime_error("decoder bug"); };
  h.c.close(true);
  EXPECT_EQ(h.c.syncStatus.load(), statusClosed);
  EXPECT_TRUE(h.c.request.empty());
  EXPECT_EQ(h.c.handler, nullptr);
}

// A forced offer of an empty stream reports Emptied and calls the handler not at all.
TEST(Tracker, SendPartialPayloadOnEmptyStream) {
  Harness h(Consume);
  EXPECT_EQ(h.c.sendPartialPayload(true, true, true), PartialOffer::Emptied);
  EXPECT_TRUE(h.h->Log().empty());
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
