/*
 * Tests the message loop through the Conn fixture, which feeds byte runs to the request and
 * response entry points and collects the events they produce. The cases cover the state and
 * timestamp bookkeeping of a run, and pauses inside a message with their resumption. They also
 * cover framing errors and lost boundaries per direction, encryption answers and TLS records, and
 * the end of either stream. Finally they check how events reach their sinks: batched per handler
 * call, held during a channel burst, and carrying the identity and settings of their connection
 * and decoder.
 */
#include <gtest/gtest.h>

#include <future>

#include "agents/proto/pgsql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "log/testing_log.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;
using std::chrono::nanoseconds;

// A first run in ST_INIT stamps connectionTs and passes through ST_RESET. It therefore counts as
// request run 1, leaves ST_REQ_PROCESSED and sets every stamp to T(7).
TEST(Loop, FirstRunOpensTheCycle) {
  Conn c;
  EXPECT_EQ(c.s.state, ST_INIT);
  EXPECT_EQ(c.s.user(), "unknown_user");
  EXPECT_EQ(c.request(T(7), query("SELECT 1")), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_REQ_PROCESSED);
  EXPECT_EQ(c.s.origin, "10.0.0.1:5000");
  EXPECT_EQ(c.s.connectionTs, T(7));
  EXPECT_EQ(c.s.onRequestStartTs, T(7));
  EXPECT_EQ(c.s.onRequestFinishTs, T(7));
  EXPECT_EQ(c.s.onResponseFinishTs, T(7));
  EXPECT_EQ(c.s.onRequestCount, 1u);
}

// The driver's form of the factory: every connection sends on the one channel, and a send waits
// for room (here a rendezvous: the decoder's call returns only once the consumer took the event).
TEST(Loop, ChannelFactorySendsAndWaitsForTheConsumer) {
  // Capacity 0 makes every send a rendezvous, so the response call below blocks until the consumer
  // thread receives.
  auto events = platform::chan::Make<query::QueryEventPtr>(0);
  auto handler = NewConnectionHandlerFactory(events)();
  auto* s = dynamic_cast<PostgreSQLConnectionState*>(handler.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, ST_INIT) << "made cleared";
  ASSERT_NE(dynamic_cast<ChannelSink*>(s->Events.get()), nullptr);

  Conn c;
  c.s.Events = s->Events;
  c.login();
  c.request(T(10), query("SELECT 1"));
  // Started before the response so the blocking send has a receiver on another thread.
  auto consumer = std::async(std::launch::async, [&] { return events->Recv(); });
  c.response(T(12), cat({complete("SELECT 1"), ready()}));
  events->Close();  // a decoder that sent nothing must not leave the consumer waiting
  const auto got = consumer.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Digest(), "select ?");
  EXPECT_TRUE(c.events().empty()) << "nothing went to the harness's own sink";

  // An empty EventChan gives handlers that drop their events, yet the entry points still work.
  EXPECT_EQ(NewConnectionHandlerFactory(EventChan())()->OnRequest(T(1), nullptr), DecoderConsumed)
      << "a factory without a channel drops events";
}

// Inside the thread's burst (the capture loop's read), a channel sink's events wait for the burst's
// end, whichever handler calls finished them, and reach the channel in the order sent; outside a
// burst each handler call's events go when it returns.
TEST(Loop, ChannelEventsWaitForTheBurst) {
  auto events = platform::chan::Make<query::QueryEventPtr>(16);
  Conn c;
  c.s.Events = std::make_shared<ChannelSink>(events);
  c.login();
  auto drain = [&] {
    std::vector<std::string> got;
    for (auto r = events->TryRecv(); r.value; r = events->TryRecv()) got.push_back((*r.value)->Digest());
    return got;
  };
  {
    // Holds this thread's channel sends until End is called or the scope closes.
    platform::chan::Burst burst;
    c.request(T(10), cat({query("SELECT a FROM one"), query("SELECT b FROM two")}));
    c.response(T(12), cat({complete("SELECT 1"), ready()}));
    c.response(T(13), cat({complete("SELECT 1"), ready()}));
    c.reset();
    c.request(T(20), query("SELECT c FROM three"));
    c.response(T(22), cat({complete("SELECT 1"), ready()}));
    EXPECT_TRUE(drain().empty()) << "held by the open burst";
    burst.End();
    EXPECT_EQ(drain(), (std::vector<std::string>{"select a from one", "select b from two", "select c from three"}));
    c.reset();
    c.request(T(30), query("SELECT d FROM four"));
    c.response(T(32), cat({complete("SELECT 1"), ready()}));
  }
  EXPECT_EQ(drain(), std::vector<std::string>{"select d from four"}) << "sent when the burst ended";
  c.reset();
  c.request(T(40), query("SELECT e FROM five"));
  c.response(T(42), cat({complete("SELECT 1"), ready()}));
  EXPECT_EQ(drain(), std::vector<std::string>{"select e from five"}) << "no burst: sent as the call returns";
}

// The events a handler call finishes reach the sink together at its end, in the order sent: one
// channel send per call, not per event.
TEST(Loop, EventsOfAHandlerCallGoOutAsOneBatch) {
  // Records one entry per sink call, so the entry count counts calls and each entry's size counts
  // the events it carried.
  struct CountingSink final : EventSink {
    void Put(query::QueryEventPtr e) override { calls.push_back({std::move(e)}); }
    void PutBatch(std::span<query::QueryEventPtr> events) override {
      calls.emplace_back(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    std::vector<std::vector<query::QueryEventPtr>> calls;
  };
  auto sink = std::make_shared<CountingSink>();
  Conn c;
  c.s.Events = sink;
  c.login();
  ASSERT_EQ(sink->calls.size(), 0u);
  c.request(T(10), cat({query("SELECT a FROM one"), query("SELECT b FROM two"), query("SELECT c FROM three")}));
  // Three answers in one response run finish all three queries within one handler call.
  c.response(T(12), cat({complete("SELECT 1"), ready(), complete("SELECT 1"), ready(), complete("SELECT 1"), ready()}));
  ASSERT_EQ(sink->calls.size(), 1u) << "one call for the run's three events";
  ASSERT_EQ(sink->calls[0].size(), 3u);
  EXPECT_EQ(sink->calls[0][0]->Digest(), "select a from one");
  EXPECT_EQ(sink->calls[0][1]->Digest(), "select b from two");
  EXPECT_EQ(sink->calls[0][2]->Digest(), "select c from three");
  c.reset();
  c.request(T(20), query("SELECT 7"));
  c.response(T(22), cat({complete("SELECT 1"), ready()}));
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[1].size(), 1u);
  // A connection whose end finds commands it reports goes out when its closing call returns.
  c.request(T(30), query("SELECT 8"));
  // Without ReadyForQuery the command stays pending, and only the end of the response stream
  // reports it.
  c.response(T(31), complete("SELECT 1"));
  c.s.OnResponse(T(32), nullptr);
  ASSERT_EQ(sink->calls.size(), 3u);
  EXPECT_EQ(sink->calls[2].size(), 1u);
  // Commands queued while the answers are lost are reported at the next reset, which sends them.
  c.request(T(40), cat({query("SELECT 9"), query("SELECT 10")}));
  // The requests alone finish nothing, so nothing is sent yet.
  ASSERT_EQ(sink->calls.size(), 3u);
  c.reset();
  ASSERT_EQ(sink->calls.size(), 4u);
  EXPECT_EQ(sink->calls[3].size(), 2u);
  // A reset with nothing to report sends nothing.
  c.reset();
  EXPECT_EQ(sink->calls.size(), 4u);
}

// The identity a connection's events share is made anew when it changes: at the login, and for the
// next connection the cleared handler decodes.
TEST(Loop, EventsCarryTheIdentityOfTheirConnection) {
  Conn c;
  // Runs one exchange and a reset, then returns the single event it produced, or null when the
  // count was wrong.
  auto one = [&](int64_t t) {
    c.request(T(t), query("SELECT 1"));
    c.response(T(t + 1), cat({complete("SELECT 1"), ready()}));
    c.reset();
    auto ev = c.events();
    EXPECT_EQ(ev.size(), 1u);
    return ev.empty() ? nullptr : ev[0];
  };
  auto before = one(0);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->User(), "unknown_user") << "a connection joined after its login";
  // Clears the handler as for a new connection, so the identity returns to the unknown defaults.
  c.s.OnClear();
  // A statement sent before the login's answer is made before the identity is known.
  c.request(T(5),
            cat({startup({{"user", "alice"}, {"database", "shop"}, {"application_name", "app"}}), query("SELECT 2")}));
  c.response(T(6), cat({authOk(), keyData(7, 9), ready(), complete("SELECT 1"), ready()}));
  c.reset();
  auto early = c.events();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]->User(), "unknown_user");
  auto alice = one(10);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->User(), "alice");
  EXPECT_EQ(alice->Database(), "shop");
  EXPECT_EQ(alice->ApplicationName(), "app");
  EXPECT_EQ(alice->Origin(), "10.0.0.1:5000");
  c.s.OnClear();
  // A new source port gives the next connection a different origin.
  c.req.srcPort = 6000;
  c.login("bob", "sales");
  auto bob = one(20);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->User(), "bob");
  EXPECT_EQ(bob->Database(), "sales");
  EXPECT_EQ(bob->Origin(), "10.0.0.1:6000");
  EXPECT_EQ(alice->User(), "alice") << "a sent event keeps the identity it had";
  EXPECT_EQ(before->Database(), "unknown_database");
}

// Each factory's handlers read its own settings and runtime: two decoders in one process do not
// see each other's, and a change of the runtime reaches the events already made.
TEST(Loop, FactoryHandlersReadTheirOwnSettingsAndRuntime) {
  // Every field differs from the defaults so its effect shows in the event: no captured text, a
  // one-statement cache and one tag.
  DecoderSettings quiet;
  quiet.captureQueryText = false;
  quiet.maxPrepStmts = 1;
  quiet.tagWithConnIDLevel = 1;
  auto digest = std::make_shared<core::digest::Settings>();
  digest->SetMaxDigestLen(24);  // cuts the digest at a word: its own digester settings, not the installed ones
  quiet.digest = digest;
  // A slow-query threshold of 1 ms, which the 1000 ms query below exceeds.
  auto runtime = std::make_shared<DecoderRuntime>(std::chrono::milliseconds(1));
  runtime->SetDigestLevelFlags(digestlevel::kStripColumns);
  struct Case {
    const char* name;
    std::shared_ptr<const Decoder> decoder;
    std::string text, reason, digest;
    size_t tags, statements;
    bool slow;
  } cases[] = {
      {"defaults", NewDecoder(), "SELECT id, name, email FROM users WHERE id = 1", "",
       "select id, name, email from users where id=?", 0, 2, false},
      {"own settings and runtime", NewDecoder(quiet, runtime), "", "sampling-disabled", "select <columns>", 1, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto sink = std::make_shared<VectorSink>();
    auto handler = NewConnectionHandlerFactory(sink, k.decoder)();
    auto& s = dynamic_cast<PostgreSQLConnectionState&>(*handler);
    ASSERT_EQ(s.decoder, k.decoder);
    Conn c;
    c.s.setDecoder(s.decoder);
    c.login();
    // Two prepared statements: the default cache keeps both, while maxPrepStmts = 1 keeps one.
    c.request(T(10), cat({parse("a", "SELECT 1"), parse("b", "SELECT 2"), sync()}));
    c.response(T(11), cat({parseComplete(), parseComplete(), ready()}));
    c.reset();
    EXPECT_EQ(c.s.prepStmts.statementCount(), k.statements);
    // Drains the events of the prepare exchange so that only the query's event is checked below.
    c.events();
    c.request(T(20), query("SELECT id, name, email FROM users WHERE id = 1"));
    // 1000 ms after the request: slow against 1 ms, but not against the 2 s set later.
    c.response(T(1020), cat({complete("SELECT 1"), ready()}));
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Text(), k.text);
    EXPECT_EQ(ev[0]->TextEmptyReason(), k.reason);
    EXPECT_EQ(ev[0]->Digest(), k.digest);
    EXPECT_EQ(ev[0]->Tags().size(), k.tags);
    EXPECT_EQ(ev[0]->SlowQueryFlag(), k.slow) << "a second against the starting threshold";
    if (k.decoder->runtime == runtime) {
      // The event reads the shared runtime when asked, so raising the threshold after the event
      // was made clears its flag.
      runtime->SetSlowQueryDuration(std::chrono::seconds(2));
      EXPECT_FALSE(ev[0]->SlowQueryFlag()) << "read when asked";
    }
  }
}

// The sniffer tells what a handler took by what it left in the stream (the offers after a gap and
// at a connection's end): a run that takes every byte leaves its stream empty itself, whichever
// steps took the messages.
TEST(Loop, ConsumedRunsLeaveTheirStreamEmpty) {
  // query() frames a type byte, a 4-byte length and NUL-ended text: 1 + 4 + 13 = 18 bytes. head
  // ends 2 bytes into the text and tail holds the remaining 11.
  const Bytes q = query("SELECT 12345");
  const Bytes head(q.begin(), q.begin() + 7), tail(q.begin() + 7, q.end());
  const Bytes answer = cat({complete("SELECT 1"), ready()});
  const Bytes answerHead(answer.begin(), answer.begin() + 3), answerTail(answer.begin() + 3, answer.end());
  struct Case {
    std::string name;
    bool request;
    std::vector<Bytes> packets;
  } cases[] = {
      {"requestInOnePacket", true, {cat({query("SELECT 1"), query("SELECT 2")})}},
      {"requestsInTwoPackets", true, {query("SELECT 1"), query("SELECT 2")}},
      {"requestAcrossPackets", true, {cat({query("SELECT 1"), head}), tail}},
      {"answerInOnePacket", false, {answer}},
      {"answersInTwoPackets", false, {complete("SELECT 1"), ready()}},
      {"answerAcrossPackets", false, {answerHead, answerTail}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.login();
    if (!k.request) c.request(T(5), query("SELECT 1"));
    TestStream& st = k.request ? c.req : c.resp;
    for (const Bytes& p : k.packets) st.push(p);
    // Calls the entry points directly with a reader over the pushed packets, so the check sees
    // what the handler itself left.
    TcpReader r(&st.stream);
    EXPECT_EQ(k.request ? c.s.OnRequest(T(10), &r) : c.s.OnResponse(T(10), &r), DecoderConsumed);
    EXPECT_EQ(st.size(), 0u);
    st.clear();
  }
}

TEST(Loop, MessageSplitOverRunsIsDecodedOnce) {
  Conn c;
  const Bytes q = query("SELECT 12345");
  const Bytes first(q.begin(), q.begin() + 7), second(q.begin() + 7, q.end());
  // query("SELECT 1") is 1 + 4 + 9 = 14 bytes. The run queues it and pauses at offset 14 of packet
  // 0, where the cut message starts.
  EXPECT_EQ(c.request(T(1), {cat({query("SELECT 1"), first})}), DecoderNeedMore);
  EXPECT_EQ(c.s.state, ST_REQ_PROCESSING);
  EXPECT_EQ(c.s.startingOffset, (Offset{0, 14}));
  EXPECT_EQ(c.s.pending.size(), 1u);
  // The resumed run reloads that offset and decodes the second query whole from there.
  EXPECT_EQ(c.request(T(2), {second}), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_REQ_PROCESSED);
  ASSERT_EQ(c.s.pending.size(), 2u) << "the second query is queued once, behind the first";
  EXPECT_TRUE(c.events().empty());
  EXPECT_TRUE((c.req.size() == 0));
}

// Messages are taken straight from the packet that holds them whole, and read across packets
// otherwise: wherever the packets are cut, the events are the same.
TEST(Loop, EventsDoNotDependOnWherePacketsAreCut) {
  // One request run mixes the simple and extended protocols, and the response carries the full
  // answer to it.
  const Bytes req = cat({query("SELECT 1"), parse("s", "SELECT $1"), bind("p", "s", {}, {text("7")}), execute("p"),
                         sync(), query("BEGIN")});
  const Bytes resp = cat({rowDesc({"a"}), dataRow({"1"}), complete("SELECT 1"), ready(), parseComplete(),
                          bindComplete(), dataRow({"7"}), complete("SELECT 1"), ready(), complete("BEGIN"), ready()});
  auto cut = [](const Bytes& b, size_t at) {
    return std::vector<Bytes>{Bytes(b.begin(), b.begin() + std::ptrdiff_t(at)),
                              Bytes(b.begin() + std::ptrdiff_t(at), b.end())};
  };
  auto bytewise = [](const Bytes& b) {
    std::vector<Bytes> out;
    for (uint8_t x : b) out.push_back(Bytes{x});
    return out;
  };
  // Plays one request run and one response run on a fresh logged-in connection, rendering each
  // event as one line. Any difference in decoding then shows as a string difference.
  auto play = [](const std::vector<Bytes>& reqPackets, const std::vector<Bytes>& respPackets) {
    Conn c;
    c.login();
    for (const auto& p : reqPackets) c.req.push(p);
    TcpReader rr(&c.req.stream);
    EXPECT_EQ(c.s.OnRequest(T(100), &rr), DecoderConsumed);
    c.req.clear();
    for (const auto& p : respPackets) c.resp.push(p);
    TcpReader pr(&c.resp.stream);
    EXPECT_EQ(c.s.OnResponse(T(105), &pr), DecoderConsumed);
    c.resp.clear();
    c.reset();
    std::string out;
    for (const auto& e : c.events()) {
      out += e->Action() + "|" + e->Verb() + "|" + e->Digest() + "|" + std::to_string(e->AffectedRows()) + "|" +
             e->Text() + "\n";
    }
    return out;
  };
  const std::string whole = play({req}, {resp});
  ASSERT_EQ(whole,
            "query|select|select ?|1|SELECT 1\nprepare|select|select $?|0|SELECT $1\n"
            "execute|select|select $?|1|SELECT '7'\nquery|begin|begin|0|BEGIN\n");
  // Every two-packet split of each direction.
  for (size_t at = 1; at < req.size(); ++at) {
    SCOPED_TRACE("request cut at " + std::to_string(at));
    EXPECT_EQ(play(cut(req, at), {resp}), whole);
  }
  for (size_t at = 1; at < resp.size(); ++at) {
    SCOPED_TRACE("response cut at " + std::to_string(at));
    EXPECT_EQ(play({req}, cut(resp, at)), whole);
  }
  // One packet per byte, so no message is ever whole inside a packet.
  EXPECT_EQ(play(bytewise(req), bytewise(resp)), whole);
  // With debug lines on, every message goes through the general steps instead of the tight loop
  // over whole messages in a packet: the same events.
  log::OutputLogger().SetOutput(std::make_shared<log::Sink>(), 0);
  log::SetLevel(log::DEBUG);
  const std::string debugWhole = play({req}, {resp});
  const std::string debugCut = play(cut(req, req.size() / 2), cut(resp, resp.size() / 2));
  log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(),
                                log::LineWriter::kDate | log::LineWriter::kTime);
  log::SetLevel(log::INFO);
  EXPECT_EQ(debugWhole, whole);
  EXPECT_EQ(debugCut, whole);
}

TEST(Loop, IncompleteMessageTrimsConsumedPackets) {
  Conn c;
  const Bytes q = query("SELECT 2");
  // A whole 14-byte query, then 3 bytes of the next one: the saved position is the end of the
  // first message.
  EXPECT_EQ(c.request(T(1), {query("SELECT 1"), Bytes(q.begin(), q.begin() + 3)}), DecoderNeedMore);
  EXPECT_EQ(c.req.size(), 2u) << "the position rests at the end of the first packet";
  EXPECT_EQ(c.s.startingOffset, (Offset{0, 14}));
  EXPECT_EQ(c.request(T(2), {Bytes(q.begin() + 3, q.end())}), DecoderConsumed);
}

TEST(Loop, ResponseBeforeAnyRequestIsDropped) {
  Conn c;
  // No request run has happened in ST_INIT, so OnResponse drops the bytes and the state stays
  // unchanged.
  EXPECT_EQ(c.response(T(1), ready()), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_INIT);
  // After an exchange boundary the answers to what is still pending are decoded, also before the
  // client's next message is.
  c.request(T(2), query("SELECT 1"));
  c.reset();
  EXPECT_EQ(c.s.state, ST_RESET);
  EXPECT_EQ(c.response(T(3), cat({complete("SELECT 1"), ready()})), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_RESP_PROCESSED);
  EXPECT_EQ(c.events().size(), 1u);
}

TEST(Loop, ResponseStatesAndCounts) {
  Conn c;
  c.request(T(1), query("SELECT 1"));
  // The first response run counts and stamps the start. A second run while responding only moves
  // the finish time, so the count stays at 1.
  EXPECT_EQ(c.response(T(2), complete("SELECT 1")), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_RESP_PROCESSED);
  EXPECT_EQ(c.s.onResponseCount, 1u);
  EXPECT_EQ(c.s.onResponseStartTs, T(2));
  EXPECT_EQ(c.response(T(3), ready()), DecoderConsumed);
  EXPECT_EQ(c.s.onResponseCount, 1u);
  EXPECT_EQ(c.s.onResponseFinishTs, T(3));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  // The duration runs from the request at T(1) to the finish at T(3).
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(2));
}

TEST(Loop, BadLengthLosesThatDirectionUntilReset) {
  {
    Conn c;
    // A declared length of 3 is shorter than the 4 bytes of the length field itself, so framing
    // fails after the first query was queued.
    EXPECT_EQ(c.request(T(1), cat({query("SELECT 1"), Bytes{'Q', 0, 0, 0, 3}})), DecoderConsumed);
    EXPECT_TRUE(c.s.requestLost);
    EXPECT_EQ(c.s.pending.size(), 1u) << "a framing error leaves the queue";
    // The request direction now skips everything until a reset.
    EXPECT_EQ(c.request(T(2), query("SELECT 2")), DecoderConsumed);
    EXPECT_EQ(c.s.pending.size(), 1u) << "the client's bytes are skipped";
    c.response(T(3), cat({complete("SELECT 1"), ready()}));
    EXPECT_EQ(c.events().size(), 1u) << "what was queued still gets its answer";
    c.reset();
    EXPECT_FALSE(c.s.requestLost);
    EXPECT_EQ(c.s.state, ST_RESET);
    c.request(T(4), query("SELECT 3"));
    EXPECT_EQ(c.s.pending.size(), 1u);
  }
  {
    Conn c;
    c.request(T(1), query("SELECT 1"));
    // A DataRow declaring length 2 breaks the response framing after the row description.
    EXPECT_EQ(c.response(T(2), cat({msg('T', Bytes{0, 0}), Bytes{'D', 0, 0, 0, 2}})), DecoderConsumed);
    EXPECT_TRUE(c.s.responseLost);
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 1u) << "reported with what it holds";
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
    c.request(T(3), query("SELECT 2"));
    // The second query is queued, but its answer is skipped while the response direction is lost.
    EXPECT_EQ(c.response(T(4), cat({complete("SELECT 1"), ready()})), DecoderConsumed);
    EXPECT_TRUE(c.events().empty()) << "not matched: answers are not decoded until a reset";
    c.reset();
    EXPECT_FALSE(c.s.responseLost);
    EXPECT_EQ(c.events().size(), 1u) << "queued while the answers were lost: reported at the reset";
  }
}

TEST(Loop, EncryptionAcceptedStopsForGood) {
  struct Case {
    std::string name;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {"ssl", sslRequest(), Bytes{'S'}},
      {"gssenc", untyped(80877104), Bytes{'G'}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.request(T(1), k.request);
    EXPECT_EQ(c.s.ssl, SSL_REQUESTED);
    // The server's one-byte acceptance makes processLoop stop and mark the connection encrypted.
    EXPECT_EQ(c.response(T(2), k.answer), DecoderStop);
    EXPECT_EQ(c.s.state, ST_ENCRYPTED);
    // A reset does not leave ST_ENCRYPTED; only OnClear does.
    c.reset();
    EXPECT_EQ(c.s.state, ST_ENCRYPTED);
    // The bytes of a TLS handshake record are not decoded.
    EXPECT_EQ(c.request(T(3), Bytes{0x16, 3, 1, 0, 5}), DecoderStop);
    c.s.OnClear();
    EXPECT_EQ(c.s.state, ST_INIT);
    EXPECT_EQ(c.s.ssl, SSL_UNKNOWN);
  }
}

TEST(Loop, EncryptionRefused) {
  Conn c;
  c.request(T(1), sslRequest());
  // 'N' refuses encryption: the connection continues in plain text, and the startup message after
  // it is decoded.
  EXPECT_EQ(c.response(T(2), Bytes{'N'}), DecoderConsumed);
  EXPECT_EQ(c.s.ssl, SSL_PLAIN);
  c.reset();
  c.request(T(3), startup({{"user", "u"}}));
  EXPECT_EQ(c.s.pending.size(), 1u);
}

TEST(Loop, LoneNIsANoticeWithoutRequest) {
  Conn c;
  c.request(T(1), query("SELECT 1"));
  const Bytes n = notice("NOTICE");
  // With no encryption request open, a lone 'N' is the first byte of a notice. The run waits for
  // the rest, and ssl is left untouched.
  EXPECT_EQ(c.response(T(2), {Bytes(n.begin(), n.begin() + 1)}), DecoderNeedMore);
  EXPECT_EQ(c.s.ssl, SSL_UNKNOWN);
  EXPECT_EQ(c.response(T(3), {Bytes(n.begin() + 1, n.end())}), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_RESP_PROCESSED);
}

TEST(Loop, TlsRecordMidConnectionStops) {
  Conn c;
  // On a connection not yet known to be plain, a TLS application-data record header stops
  // decoding.
  EXPECT_EQ(c.request(T(1), Bytes{0x17, 3, 3, 0, 40, 1, 2, 3}), DecoderStop);
  EXPECT_EQ(c.s.state, ST_ENCRYPTED);
  Conn plain;
  plain.login();
  EXPECT_EQ(plain.request(T(5), Bytes{0x17, 0, 0, 0, 4}), DecoderConsumed) << "once plain, 0x17 is a message type";
  EXPECT_EQ(plain.s.state, ST_REQ_PROCESSED);
}

TEST(Loop, TerminateClearsTheConnection) {
  Conn c;
  c.login();
  // Terminate clears the handler mid-run, and the query after it in the same run is not decoded.
  EXPECT_EQ(c.request(T(5), cat({terminate(), query("SELECT 1")})), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_INIT);
  EXPECT_EQ(c.s.user(), "unknown_user");
  EXPECT_EQ(c.s.origin, "");
  EXPECT_TRUE(c.s.pending.empty()) << "the rest of the run is not decoded";
}

TEST(Loop, EndOfResponseStreamFlushesPending) {
  Conn c;
  c.login();
  // An extended-protocol batch ends with Flush, and no answer is seen before the server's stream
  // ends.
  c.request(T(10), cat({parse("a", "SELECT 1"), bind("", "a", {}, {}), execute(""), flush()}));
  EXPECT_EQ(c.s.OnResponse(Time{}, nullptr), DecoderConsumed);
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
  EXPECT_EQ(ev[1]->Duration(), nanoseconds(1000));
  EXPECT_TRUE(c.s.pending.empty());
  EXPECT_FALSE(c.s.onExtendedProtocol());
}

TEST(Loop, EndOfRequestStreamOnlyResetsOffset) {
  Conn c;
  c.request(T(1), query("SELECT 1"));
  // The run finished in ST_REQ_PROCESSED, not inside a message, so the end only resets the offset
  // and keeps the queued query.
  EXPECT_EQ(c.s.OnRequest(Time{}, nullptr), DecoderConsumed);
  EXPECT_EQ(c.s.state, ST_REQ_PROCESSED);
  EXPECT_EQ(c.s.pending.size(), 1u);
}

TEST(Loop, DroppedRestOfIncompleteMessageLosesTheRequestStream) {
  Conn c;
  const Bytes q = query("SELECT 1");
  // 4 of the 14 bytes arrive, so the run pauses inside the message.
  EXPECT_EQ(c.request(T(1), {Bytes(q.begin(), q.begin() + 4)}), DecoderNeedMore);
  // The sniffer gives up on the message and says so; what follows starts mid-message.
  c.req.clear();
  // The stream ends while the run is paused inside a message, so the request boundary is lost.
  EXPECT_EQ(c.s.OnRequest(T(2), nullptr), DecoderConsumed);
  EXPECT_TRUE(c.s.requestLost);
  // The rest arrives but is skipped, so nothing is queued.
  EXPECT_EQ(c.request(T(3), {Bytes(q.begin() + 4, q.end())}), DecoderConsumed);
  EXPECT_TRUE(c.s.pending.empty());
  c.reset();
  EXPECT_EQ(c.s.state, ST_RESET);
  EXPECT_FALSE(c.s.requestLost);
}

TEST(Loop, SavedPositionOutsidePacketsLosesThatDirection) {
  Conn c;
  const Bytes q = query("SELECT 1");
  EXPECT_EQ(c.request(T(1), {query("SELECT 0"), Bytes(q.begin(), q.begin() + 4)}), DecoderNeedMore);
  // Packet index 5 is not among the buffered packets, so the resumed run fails PositionValid.
  c.s.startingOffset = Offset{5, 0};
  EXPECT_EQ(c.request(T(2), {Bytes(q.begin() + 4, q.end())}), DecoderConsumed);
  EXPECT_TRUE(c.s.requestLost);
  c.s.startingOffset = Offset{};
  c.reset();
  c.request(T(3), query("SELECT 1"));
  const Bytes z = ready();
  EXPECT_EQ(c.response(T(4), cat({complete("SELECT 1"), Bytes(z.begin(), z.begin() + 2)})), DecoderNeedMore);
  // 9999 bytes into packet 0 lies past its bytes, so the response direction is lost the same way.
  c.s.responseStartingOffset = Offset{0, 9999};
  EXPECT_EQ(c.response(T(5), Bytes(z.begin() + 2, z.end())), DecoderConsumed);
  EXPECT_TRUE(c.s.responseLost);
}

TEST(Loop, UnknownMessagesAreSkipped) {
  Conn c;
  c.login();
  // The 'f' message queues nothing and does not break framing, so the query after it is still
  // queued.
  EXPECT_EQ(c.request(T(5), cat({msg('f', str("copy failed")), query("SELECT 1")})), DecoderConsumed);
  EXPECT_EQ(c.s.pending.size(), 1u);
  // An unused server message is passed over by its length, and the answer after it still finishes
  // the query.
  EXPECT_EQ(c.response(T(6), cat({msg('W', Bytes{0, 0, 0}), complete("SELECT 1"), ready()})), DecoderConsumed);
  EXPECT_EQ(c.events().size(), 1u);
}

TEST(Loop, ClearKeepsServerVersion) {
  Conn c;
  c.login();
  // The version set by the login helper survives OnClear, which counts one more reset and zeroes
  // the connection id.
  EXPECT_EQ(c.s.serverVersion, 15400u);
  const uint64_t resets = c.s.resetCount;
  c.s.OnClear();
  EXPECT_EQ(c.s.serverVersion, 15400u);
  EXPECT_EQ(c.s.resetCount, resets + 1);
  EXPECT_EQ(c.s.connectionId, 0u);
}

TEST(Loop, CommandsWithoutAnswerAtTheEndAreNotReported) {
  struct Case {
    const char* name;
    bool answered;  // some of the answer was seen before the end
    size_t events;
    uint64_t unanswered;
  };
  const Case cases[] = {
      {"no answer at all (RST, both FINs, end of the capture)", false, 0, 1},
      {"answer begun", true, 1, 0},
  };
  for (const auto& k : cases) {
    Conn c;
    c.login();
    c.reset();
    EXPECT_EQ(c.request(T(5), query("SELECT 1")), DecoderConsumed);
    // A RowDescription alone means the answer has begun but the command is not finished.
    if (k.answered) c.response(T(6), msg('T', Bytes{0, 0}));
    // The counter is shared by all connections, so the check takes its difference around OnClear.
    const uint64_t before = unansweredCommands.load();
    c.s.OnClear();
    EXPECT_EQ(c.events().size(), k.events) << k.name;
    EXPECT_EQ(unansweredCommands.load() - before, k.unanswered) << k.name;
    EXPECT_TRUE(c.s.pending.empty()) << k.name;
  }
}

TEST(Loop, QueryLongerThanTheStreamYieldsItsEventFromItsHead) {
  // A 1 MiB statement arriving in pieces, none of which holds it whole: its head is decoded and
  // the rest skipped by its length, so the next message is framed where it starts.
  Conn c;
  c.login();
  c.reset();
  // Each 300 KiB piece returns DecoderConsumed even though none holds the statement whole. The 1
  // MiB text plus framing needs four pieces.
  const Bytes q = query("SELECT '" + std::string(1 << 20, 'x') + "'");
  const size_t piece = 300 * 1024;
  for (size_t off = 0; off < q.size(); off += piece) {
    const Bytes part(q.begin() + static_cast<long>(off),
                     q.begin() + static_cast<long>(std::min(q.size(), off + piece)));
    EXPECT_EQ(c.request(T(5), part), DecoderConsumed) << off;
  }
  EXPECT_EQ(c.s.pending.size(), 1u);
  // All bytes marked for skipping were used up, so the next message starts at its type byte.
  EXPECT_EQ(c.s.skipRequestBytes, 0u);
  EXPECT_EQ(c.response(T(6), cat({msg('T', Bytes{0, 0}), complete("SELECT 1"), ready()})), DecoderConsumed);
  const auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->AffectedRows(), 1u);
  // The text kept is the statement's head.
  EXPECT_EQ(events[0]->Text().rfind("SELECT 'xxx", 0), 0u);
}

TEST(Loop, ResetUsesTheClock) {
  Conn c;
  c.request(T(1), query("SELECT 1"));
  // The reset takes its time from the fixture's clock, not from a packet.
  c.clock.Set(T(50));
  c.reset();
  EXPECT_EQ(c.s.resetTs, T(50));
  EXPECT_EQ(c.s.onResponseFinishTs, T(50));
  EXPECT_EQ(c.s.startingOffset, Offset{});
}

TEST(Loop, PendingQueueIsBounded) {
  Conn c;
  c.login();
  // kMaxPending + 10 unanswered Execute messages are sent, and the queue stops growing at
  // kMaxPending.
  for (size_t i = 0; i < kMaxPending + 10; ++i) c.request(T(5), execute(""));
  EXPECT_EQ(c.s.pending.size(), kMaxPending);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
