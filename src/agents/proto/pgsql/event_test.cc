#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "agents/proto/pgsql/eventpool.h"
#include "agents/proto/pgsql/queryid.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "core/ident/ident.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

DecoderSettings tagLevel(uint64_t level) {
  DecoderSettings s;
  s.tagWithConnIDLevel = level;
  return s;
}

class EventTest : public ::testing::Test {
 protected:
  // A Query waiting in the queue, request at T(0).
  void pendingQuery() {
    c.login();
    c.request(T(0), query("SELECT 1"));
  }
  std::shared_ptr<DecoderRuntime> runtime_ = std::make_shared<DecoderRuntime>();
  Conn c{{}, runtime_};
};

TEST_F(EventTest, Durations) {
  struct Case {
    std::string name;
    Time finish, start;
    bool responseSeen;
    Duration want;
  } cases[] = {
      {"finish", T(25), T(10), true, milliseconds(25)},     {"sameTime", T(0), T(0), true, nanoseconds(1000)},
      {"startOnly", Time{}, T(1000), true, seconds(1)},     {"startTooLate", Time{}, T(1001), true, nanoseconds(1000)},
      {"nothing", Time{}, Time{}, true, nanoseconds(1000)}, {"notSeen", T(25), T(10), false, nanoseconds(1000)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    pendingQuery();
    c.s.onResponseFinishTs = k.finish;
    c.s.onResponseStartTs = k.start;
    c.s.sendEvent(k.responseSeen);
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Duration(), k.want);
  }
}

TEST_F(EventTest, ShutdownCodeClearsFinishTime) {
  pendingQuery();
  c.response(T(1500), cat({error("FATAL", "57P01")}));
  EXPECT_EQ(c.s.onResponseFinishTs, Time{});
  c.s.sendEvent(true);
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000)) << "first response 1.5 s after the request";
  EXPECT_EQ(ev[0]->Error(), "57P01");
}

TEST_F(EventTest, SlowFlagIsStrict) {
  pendingQuery();
  c.response(T(1000), cat({complete("SELECT 1"), ready()}));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0]->SlowQueryFlag());
  runtime_->SetSlowQueryDuration(milliseconds(1000) - nanoseconds(1));
  EXPECT_TRUE(ev[0]->SlowQueryFlag()) << "read at each call";
}

TEST_F(EventTest, ConnectionTags) {
  struct Case {
    uint64_t level;
    bool login;
    std::string want;
  } cases[] = {
      {1, true, "4242"},
      {1, false, "0"},
      {2, true, "4242_10_0_0_1_5000_1700000000_1700000000100000000"},
      {2, false, "0_10_0_0_1_5000_1700000000_1700000000100000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    Conn conn(tagLevel(k.level));
    if (k.login) conn.login();
    conn.request(T(100), query("SELECT 1"));
    if (!k.login) conn.s.connectionTs = T(0);
    conn.response(T(101), cat({complete("SELECT 1"), ready()}));
    auto ev = conn.events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0]->Tags().size(), 1u);
    EXPECT_EQ(ev[0]->Tags()[0].Name, "CID");
    EXPECT_EQ(ev[0]->Tags()[0].Value, k.want);
  }
}

TEST_F(EventTest, ConnTagOfUnsetStartTimeIsZero) {
  c.s.setDecoder(NewDecoder(tagLevel(2)));
  pendingQuery();
  c.s.connectionTs = Time{};
  c.s.sendEvent(true);
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Tags()[0].Value, "4242_10_0_0_1_5000_0_1700000000000000000");
}

TEST_F(EventTest, PreparedExecutionsGetTheirOwnTag) {
  c.s.setDecoder(NewDecoder(tagLevel(2)));
  c.login();
  c.request(T(10), cat({parse("s", "SELECT 1"), sync()}));
  c.response(T(11), cat({parseComplete(), ready()}));
  for (int i = 0; i < 2; ++i) {
    c.reset();
    c.request(T(20 + i), cat({bind("", "s", {}, {}), execute(""), sync()}));
    c.response(T(30 + i), cat({bindComplete(), complete("SELECT 1"), ready()}));
  }
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]->Tags().size(), 1u);
  EXPECT_EQ(ev[2]->Tags().size(), 1u);
  EXPECT_NE(ev[1]->Tags()[0].Value, ev[2]->Tags()[0].Value);
  EXPECT_TRUE(c.s.prepStmts.getStmt("s")->Tags.empty());
}

TEST_F(EventTest, UnnamedPrepareIsNotSentButLeavesTheQueue) {
  c.login();
  c.request(T(10), cat({parse("", "SELECT 1"), flush()}));
  c.response(T(11), parseComplete());
  EXPECT_TRUE(c.events().empty());
  EXPECT_TRUE(c.s.pending.empty());
}

TEST_F(EventTest, OlderEventsFlushedWithoutSyncMarker) {
  c.login();
  c.request(T(10), cat({parse("a", "SELECT 1"), parse("b", "SELECT 2")}));
  c.reset();
  c.request(T(20), parse("c", "SELECT 3"));
  c.response(T(21), ready());
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 2u) << "a and b are older than the last request; c stays";
  EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
  ASSERT_EQ(c.s.pending.size(), 1u);
  EXPECT_TRUE(c.s.onExtendedProtocol());
}

}  // namespace
}  // namespace zr::agents::proto::pgsql

namespace zr::agents::proto::pgsql {
namespace {

// Cleared whether or not the record was sealed for the sink on its way out: a sealed one is
// cleared without looking at what it did not use.
TEST(EventPool, RecycledRecordsComeBackCleared) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "not sealed");
    drainEventPool();
    {
      EventPtr e = makeEvent(IdentityPtr::make(ConnIdentity{"db", "origin", "user", "app"}));
      e->query = 7;
      e->action = "execute";
      e->errors = "42P01";
      e->setDigest("select ?");
      e->ownTags().push_back({"a", "b"});
      e->assignText("SELECT 1");
      e->flags = kFlagCursorOp;
      e->warnings = 3;
      if (sealed) e->seal();
    }
    EXPECT_EQ(eventPoolSize(), 1u);
    EventPtr e = makeEvent();
    EXPECT_EQ(eventPoolSize(), 0u);
    EXPECT_EQ(e->QueryID(), 0u);
    EXPECT_EQ(e->Action(), "");
    EXPECT_EQ(e->Error(), "");
    EXPECT_EQ(e->Digest(), "");
    EXPECT_TRUE(e->Tags().empty());
    EXPECT_TRUE(e->TextIsEmpty());
    EXPECT_FALSE(e->IsCursorOp());
    EXPECT_EQ(e->Warnings(), 0u);
    EXPECT_EQ(e->Database(), "");
    EXPECT_EQ(e->User(), "");
    EXPECT_TRUE(e->identity == nullptr);
  }
}

// A record goes back to the pool, with the line its pointers share, only once nothing refers to
// either: a weak pointer that outlives the event keeps the record out of the pool, and a record let
// go of on another task is taken again whole.
TEST(EventPool, RecordsGoBackWhenNothingRefersToThem) {
  drainEventPool();
  std::weak_ptr<QueryEvent> watch;
  {
    EventPtr e = makeEvent();
    e->setDigest("select ?");
    watch = e;
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(eventPoolSize(), 0u) << "the weak pointer still reads the shared line";
  watch.reset();
  EXPECT_EQ(eventPoolSize(), 1u);

  const QueryEvent* made = nullptr;
  {
    EventPtr e = makeEvent();
    made = e.get();
    e->setDigest("select ?");
    e->seal();
    query::QueryEventPtr sent = std::move(e);
    std::thread([sent = std::move(sent)]() mutable { sent.reset(); }).join();
  }
  EXPECT_EQ(eventPoolSize(), 1u);
  EventPtr again = makeEvent();
  EXPECT_EQ(again.get(), made);
  EXPECT_EQ(again->Digest(), "");
  EXPECT_EQ(again.use_count(), 1);
}

// Records let go of on another task come back through the shared stock in batches, which the
// taking task puts below the few it still holds: every record is handed out once at a time, and
// all of them are taken again before any new one is made.
TEST(EventPool, RecordsLetGoOfElsewhereAreEachTakenAgainOnce) {
  drainEventPool();
  constexpr size_t kRecords = 300;
  std::vector<query::QueryEventPtr> sent;
  std::set<const QueryEvent*> made;
  for (size_t i = 0; i < kRecords; ++i) {
    EventPtr e = makeEvent();
    e->seal();
    made.insert(e.get());
    sent.push_back(std::move(e));
  }
  std::thread([sent = std::move(sent)]() mutable { sent.clear(); }).join();
  EXPECT_EQ(eventPoolSize(), kRecords);
  std::vector<EventPtr> again;
  std::set<const QueryEvent*> taken;
  for (size_t i = 0; i < kRecords; ++i) {
    again.push_back(makeEvent());
    EXPECT_TRUE(taken.insert(again.back().get()).second) << "handed out twice, take " << i;
    EXPECT_TRUE(made.contains(again.back().get())) << "made anew, take " << i;
  }
  EXPECT_EQ(eventPoolSize(), 0u);
  again.clear();
  EXPECT_EQ(eventPoolSize(), kRecords);
  drainEventPool();
}

// A pooled record keeps its identity until it is taken again, by its connection (the count is
// left alone) or by another (the old identity is let go of); a big record let go of on another
// task lets go of its identity there. A block lives as long as its last holder, whichever that is.
TEST(EventPool, RecordsHoldTheirIdentityUntilTakenAgain) {
  drainEventPool();
  IdentityPtr alice = IdentityPtr::make(ConnIdentity{"db", "a", "alice", ""});
  const IdentityPtr bob = IdentityPtr::make(ConnIdentity{"db", "b", "bob", ""});
  { EventPtr e = makeEvent(alice); }
  EXPECT_EQ(alice.useCount(), 2u) << "kept while pooled";
  {
    EventPtr e = makeEvent(alice);
    EXPECT_EQ(alice.useCount(), 2u);
    EXPECT_EQ(e->User(), "alice");
  }
  {
    EventPtr e = makeEvent(bob);
    EXPECT_EQ(alice.useCount(), 1u);
    EXPECT_EQ(bob.useCount(), 2u);
    EXPECT_EQ(e->User(), "bob");
    e->seal();
    query::QueryEventPtr sent = std::move(e);
    std::thread([sent = std::move(sent)]() mutable { sent.reset(); }).join();
  }
  EXPECT_EQ(bob.useCount(), 2u);
  {
    EventPtr e = makeEvent(alice);
    EXPECT_EQ(bob.useCount(), 1u);
    e->assignText(std::string(size_t(1) << 20, 'x'));
    e->seal();
    query::QueryEventPtr sent = std::move(e);
    std::thread([sent = std::move(sent)]() mutable { sent.reset(); }).join();
  }
  EXPECT_EQ(alice.useCount(), 1u) << "a big record is cleared where it is let go of";

  EventPtr e = makeEvent(alice);
  alice = nullptr;
  EXPECT_EQ(e->User(), "alice") << "the event holds the block its connection let go of";
  e.reset();
  drainEventPool();
  EXPECT_EQ(bob.useCount(), 1u);
}

// A connection's source counts its records' holds ahead in batches. However many records it gives
// its block to (across several batches), on whichever tasks they are let go of, and whenever the
// source changes block or goes, the block's count comes back to its other holders alone.
TEST(EventPool, HoldsCountedAheadByASourceAllComeBack) {
  drainEventPool();
  IdentityPtr alice = IdentityPtr::make(ConnIdentity{"db", "a", "alice", ""});
  const IdentityPtr bob = IdentityPtr::make(ConnIdentity{"db", "b", "bob", ""});
  std::vector<query::QueryEventPtr> sent;
  {
    IdentitySource conn(alice);
    for (int i = 0; i < 300; ++i) {
      EventPtr e = makeEvent(conn);
      ASSERT_EQ(e->User(), "alice");
      e->seal();
      sent.push_back(std::move(e));
    }
    IdentitySource copy(conn);  // starts without the batch of the one it copies
    for (int i = 0; i < 70; ++i) sent.push_back(makeEvent(copy));
    conn = bob;
    for (int i = 0; i < 10; ++i) {
      EventPtr e = makeEvent(conn);
      ASSERT_EQ(e->User(), "bob");
      sent.push_back(std::move(e));
    }
  }
  std::thread([&sent] { sent.clear(); }).join();
  // Pooled records keep their blocks until taken again; taking them all for a third block lets go.
  {
    IdentitySource carol(IdentityPtr::make(ConnIdentity{"db", "c", "carol", ""}));
    std::vector<EventPtr> again;
    for (int i = 0; i < 380; ++i) again.push_back(makeEvent(carol));
    EXPECT_EQ(again.back()->User(), "carol");
  }
  drainEventPool();
  EXPECT_EQ(alice.useCount(), 1u);
  EXPECT_EQ(bob.useCount(), 1u);
  // The last holder of a block is now its first reference: letting go of it frees the block, which
  // the sanitizer build would report were it left or freed twice.
  alice = nullptr;
}

// A record given back keeps a small statement it shared until it is taken again (so the
// statement's count is touched on the decoder's task only); a big one, or big buffers, it lets go
// of at once. A record sealed for the sink is judged by what it held when sealed, and by the text
// a consumer made of its bound values afterwards.
TEST(EventPool, PooledRecordsHoldNothingBig) {
  struct Case {
    const char* name;
    size_t ownerBytes;
    size_t textBytes;
    size_t boundBytes;  // one text value, made into the text after the seal
    bool keptWhilePooled;
    bool textMade = true;  // a consumer asks for the text
  };
  for (const bool sealed : {false, true}) {
    for (const Case& c :
         {Case{"small", 100, 10, 0, true}, Case{"bigOwner", 1 << 20, 10, 0, false},
          Case{"bigText", 100, 1 << 20, 0, false}, Case{"smallBoundText", 100, 0, 10, true},
          Case{"bigBoundText", 100, 0, 1 << 20, false}, Case{"boundTextBigOnlyOnceMade", 600, 0, 600, false},
          Case{"bigBoundValuesTextNeverMade", 100, 0, 1 << 20, false, false}}) {
      SCOPED_TRACE(std::string(c.name) + (sealed ? " sealed" : ""));
      drainEventPool();
      auto owner = std::make_shared<prepStmtInfo>();
      owner->Text = "SELECT $1 " + std::string(c.ownerBytes, 'x');
      std::weak_ptr<prepStmtInfo> watch = owner;
      {
        EventPtr e = makeEvent();
        e->share(std::move(owner));
        if (c.boundBytes > 0) {
          BoundValues b;
          b.data = {0};  // one text value
          fixtures::put16(b.data, 1);
          fixtures::put32(b.data, uint32_t(c.boundBytes));
          b.data.insert(b.data.end(), c.boundBytes, 'v');
          fixtures::put16(b.data, 0);
          b.count = 1;
          b.valid = true;
          e->setBound(b);
        } else {
          e->assignText(std::string(c.textBytes, 'x'));
        }
        if (sealed) e->seal();
        if (c.boundBytes > 0 && c.textMade) {
          EXPECT_EQ(e->Text().size(), 10 + c.ownerBytes + c.boundBytes);
        }
      }
      ASSERT_EQ(eventPoolSize(), 1u);
      EXPECT_EQ(!watch.expired(), c.keptWhilePooled);
      EventPtr again = makeEvent();
      EXPECT_TRUE(watch.expired()) << "a record taken again holds no owner";
      EXPECT_TRUE(again->TextIsEmpty());
    }
  }
}

// A statement record given back by its last holder comes back as a new one would be; one that
// holds much is not kept.
TEST(EventPool, StatementRecordsComeBackAsNew) {
  for (const size_t textBytes : {size_t(20), size_t(1) << 20}) {
    SCOPED_TRACE(textBytes);
    drainEventPool();
    const prepStmtInfo* first = nullptr;
    {
      StmtPtr st = makeStatement();
      first = st.get();
      st->QueryId = 7;
      st->NumParams.store(2);
      st->DigestTrunc = true;
      st->DigestFlags = 0x20;
      st->Name = "s1";
      st->Verb = "select";
      st->Digest = "select ?";
      st->Text.assign(textBytes, 'x');
      st->ObjIDs = {23, 25};
      st->Tags = {{"a", "b"}};
      {
        platform::sync::MutexLock lock(rebuildMutex);
        st->SplitText.emplace(std::vector<prepStmtSubst>{{"SELECT ", 1}});
      }
      st->portals.insert("p");
      st->unnamedPortal = true;
      st->useClock = 9;
      st->inBox = true;
      StmtPtr executing = st;  // an event's share: the record goes back with the last holder
      st.reset();
      EXPECT_EQ(executing->Name, "s1");
    }
    StmtPtr again = makeStatement();
    if (textBytes > 1024) {
      EXPECT_LE(again->Text.capacity(), 1024u) << "a big record is not kept";
      continue;
    }
    ASSERT_EQ(again.get(), first) << "the record is taken again";
    EXPECT_EQ(again->QueryId, 0u);
    EXPECT_EQ(again->NumParams.load(), kNumParamsUnknown);
    EXPECT_FALSE(again->DigestTrunc);
    EXPECT_EQ(again->DigestFlags, 0u);
    EXPECT_EQ(again->Name, "");
    EXPECT_EQ(again->Verb, "");
    EXPECT_EQ(again->Digest, "");
    EXPECT_EQ(again->Text, "");
    EXPECT_TRUE(again->ObjIDs.empty());
    EXPECT_TRUE(again->Tags.empty());
    {
      platform::sync::MutexLock lock(rebuildMutex);
      EXPECT_FALSE(again->SplitText.has_value());
    }
    EXPECT_TRUE(again->portals.empty());
    EXPECT_FALSE(again->unnamedPortal);
    EXPECT_EQ(again->useClock, 0u);
    EXPECT_FALSE(again->inBox);
  }
}

TEST(QueryId, CachedIdsMatchTheDigestsMd5) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) {
      const std::string d = "select ? from t" + std::to_string(i);
      ASSERT_EQ(queryIdOf(d), core::ident::IDFromString(d)) << d;
    }
    // Every length around the eight-byte words, and digests that differ in one byte only.
    for (size_t n = 0; n <= 40; ++n) {
      for (char last : {'a', 'b'}) {
        std::string d(n, 'a');
        if (n > 0) d.back() = last;
        ASSERT_EQ(queryIdOf(d), core::ident::IDFromString(d)) << d;
      }
    }
  }
  const std::string longDigest(5000, 'x');
  EXPECT_EQ(queryIdOf(longDigest), core::ident::IDFromString(longDigest));
}

// The caches' hash reads every byte: a change of any one byte, at any length around the words it
// is read in, gives another hash.
TEST(QueryId, CacheHashReadsEveryByte) {
  for (size_t n = 1; n <= 72; ++n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += char('a' + i % 26);
    const uint64_t h = cacheHash(t);
    for (size_t i = 0; i < n; ++i) {
      std::string u = t;
      u[i] = char(u[i] ^ 0x40);
      EXPECT_NE(cacheHash(u), h) << "length " << n << ", byte " << i;
    }
  }
}

// Verbs, names and values are copied by fixed-size pieces: every length, into a target that fits it
// already, one that has to grow out of its short buffer, and one that grows on the heap.
TEST(CopyInto, CopiesEveryLengthIntoEveryKindOfTarget) {
  const std::string kTargets[] = {"", "x", std::string(15, 'y'), std::string(16, 'z'), std::string(40, 'w')};
  for (size_t n = 0; n <= 40; ++n) {
    std::string from;
    for (size_t i = 0; i < n; ++i) from += char('a' + i % 26);
    // The source alone in a buffer of its length, so that ASan sees any read past it.
    const std::vector<char> exact(from.begin(), from.end());
    const std::string_view v(exact.data(), exact.size());
    for (const std::string& target : kTargets) {
      std::string grown = target;
      copyInto(grown, v);
      EXPECT_EQ(grown, from) << n << " over " << target.size();
      std::string cleared = target;
      cleared.clear();
      copyInto(cleared, v);
      EXPECT_EQ(cleared, from) << n << " over cleared " << target.size();
    }
  }
}

// A record dropped on a task after that task's pool cache has ended (by another thread-local's
// destructor) goes to the shared stock, not into the destroyed cache.
TEST(EventPool, RecordDroppedAfterItsTasksCacheEnded) {
  drainEventPool();
  std::thread([] {
    // Made before the pool's cache of this thread, so destroyed after it.
    thread_local struct Holder { EventPtr e; } holder;
    holder.e = makeEvent();
  }).join();
  EXPECT_EQ(eventPoolSize(), 1u);
  EventPtr again = makeEvent();
  EXPECT_EQ(eventPoolSize(), 0u);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
