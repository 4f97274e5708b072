// The pending queue's operations, driven directly.
#include <gtest/gtest.h>

#include <thread>

#include "agents/proto/pgsql/handlers.h"
#include "agents/proto/pgsql/testing_decoder.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;

// A statement command as the handlers make it.
CommandPtr command(PostgreSQLConnectionState& s, PostgreSQLMsgType key) {
  // Q and F get the query error callback, P gets the parse one, and every other key gets the
  // execute one.
  const bool query = key == 'Q' || key == 'F';
  CommandPtr c = s.newCommand(key,
                              query        ? request_Query_ErrorCallback
                              : key == 'P' ? request_Parse_ErrorCallback
                                           : request_Execute_ErrorCallback,
                              nullptr);
  // Each command carries a query state with its own event, so a command that is reported rather
  // than dropped shows up in conn.events(); that is what the events column counts.
  queryState q;
  q.evt = s.newEvent();
  q.evt->action = key == 'P' ? "prepare" : "query";
  q.prepStmtName = "n";
  c->setQuery() = std::move(q);
  return c;
}

std::string keys(const PostgreSQLConnectionState& s) {
  std::string out;
  // A key of 0 (the startup packet) prints as '0' so the string stays readable.
  for (const auto& c : s.pending) out += char(c->command ? c->command : '0');
  return out;
}

// Each row gives the queue left afterwards as a string of keys, whether the connection still
// counts as extended protocol, and how many events were emitted.
TEST(PendingQueue, Operations) {
  struct Case {
    std::string name;
    std::function<void(PostgreSQLConnectionState&)> run;
    std::string queue;
    bool extended;
    size_t events;
  } cases[] = {
      {"simpleReplacesAndFlushes",
       [](auto& s) {
         // The second call finds a Q with an error callback at the head and calls it with an empty
         // severity, because a new command follows. The row expects this to report the first query
         // as one event, leaving only the new Q queued.
         s.setPending_simple(command(s, 'Q'));
         s.setPending_simple(command(s, 'Q'));
       },
       "Q", false, 1},
      {"overwriteRunsNoCallback",
       [](auto& s) {
         s.setPending_simple(command(s, 'Q'));
         // Overwriting removes the head without calling its callback, so the first query is
         // dropped unreported.
         s.setPendingOverwrite_simple(command(s, 'F'));
       },
       "F", false, 0},
      {"commandsWaitInTheOrderSent",
       [](auto& s) {
         s.addPending(command(s, 'Q'));
         s.addPending(command(s, 'P'));
         s.addPending(command(s, 'E'));
         s.addPending(command(s, 'Q'));
       },
       "QPEQ", true, 0},
      {"removingTheLastLeavesExtended",
       [](auto& s) {
         s.addPending(command(s, 'E'));
         s.removeFirstPending();
       },
       "", false, 0},
      {"emptiedThenQueuedAgain",
       [](auto& s) {
         s.addPending(command(s, 'E'));
         s.addPending(command(s, 'P'));
         // Trace: E and P are queued and both removed, then Q and E are queued and Q removed, then
         // P is added. The queue ends as EP and counts as extended again.
         s.removeFirstPending();
         s.removeFirstPending();
         s.addPending(command(s, 'Q'));
         s.addPending(command(s, 'E'));
         s.removeFirstPending();
         s.addPending(command(s, 'P'));
       },
       "EP", true, 0},
      {"skipToSyncKeepsTheMarker",
       [](auto& s) {
         s.addPending(command(s, 'E'));
         s.addPending(command(s, 'E'));
         Payload none;
         request_Sync(s, none);
         s.addPending(command(s, 'E'));
         // The two E before the Sync marker are removed and counted as skipped, not reported. The
         // marker and the E behind it stay.
         s.skipToSync();
       },
       "SE", true, 0},
      {"skipWithoutMarkerSkipsUntilSync",
       [](auto& s) {
         s.addPending(command(s, 'E'));
         // No Sync marker is queued, so the queue empties and skipUntilSync is set for what the
         // client sends next.
         s.skipToSync();
       },
       "", false, 0},
      {"clearDropsUnansweredSimple",  // the connection ended before any answer: not reported as run
       [](auto& s) {
         s.setPending_simple(command(s, 'Q'));
         s.clearConnection();
       },
       "", false, 0},
      {"clearFlushesAnsweredSimple",
       [](auto& s) {
         s.setPending_simple(command(s, 'Q'));
         // Once a response has been seen, clearConnection reports the query; in the row above,
         // with none seen, it is dropped.
         s.onResponseCount = 1;
         s.clearConnection();
       },
       "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per row keeps one row's queue and events out of the next.
    Conn conn;
    c.run(conn.s);
    EXPECT_EQ(keys(conn.s), c.queue);
    EXPECT_EQ(conn.s.onExtendedProtocol(), c.extended);
    EXPECT_EQ(conn.events().size(), c.events);
  }
}

TEST(PendingQueue, ErrorCallbackOfWrongHeadLosesSync) {
  Conn c;
  // Only a startup command (key 0) is pending, so the query callback finds the wrong head: it
  // returns false, marks the connection corrupted and empties the queue. On an empty queue, the
  // startup callback does the same.
  c.s.setPendingOverwrite_simple(c.s.newCommand(0, request_StartupMessage_ErrorCallback, nullptr));
  EXPECT_FALSE(request_Query_ErrorCallback(c.s, "", "ERROR", ""));
  EXPECT_EQ(c.s.state, ST_CORRUPTED);
  EXPECT_TRUE(c.s.pending.empty());
  Conn d;
  EXPECT_FALSE(request_StartupMessage_ErrorCallback(d.s, "", "", ""));
  EXPECT_EQ(d.s.state, ST_CORRUPTED);
}

TEST(PendingQueue, ErrorResponseWithoutPendingChangesNothingButShutdownTime) {
  Conn c;
  c.login();
  c.request(T(5), query("SELECT 1"));
  c.s.pending.clear();
  // Code 57P01 resets onResponseFinishTs while the fields are read, before the handler sees that
  // nothing is pending and returns without touching state or events.
  c.response(T(6), error("FATAL", "57P01"));
  EXPECT_EQ(c.s.onResponseFinishTs, Time{});
  EXPECT_NE(c.s.state, ST_CORRUPTED);
  EXPECT_TRUE(c.events().empty());
}

// A thread keeps spare command records only once it made one: a record finished on another thread
// is deleted there, not kept where nothing would delete it; the kept ones go with their thread
// (the sanitizer build's leak check sees any left).
TEST(PendingQueue, SpareRecordsStayWithTheThreadThatMadeOne) {
  PostgreSQLConnectionState s;
  // This record is made on the main thread, so the other thread must delete it when it finishes
  // instead of keeping it as a spare.
  CommandPtr madeHere = s.newCommand('S', nullptr, nullptr);
  std::thread([&] {
    const internal::SpareCommands& spare = internal::spareCommands();
    // A count of kMax means this thread's list takes no records. It stays that way until the
    // thread first grows its own list, which resets the count to 0.
    EXPECT_EQ(spare.count, internal::SpareCommands::kMax) << "keeps none yet";
    s.addPending(std::move(madeHere));
    s.finishFirstPending();
    EXPECT_EQ(spare.first, nullptr);
    // These two records are made on this thread, so its list starts keeping records, and both are
    // kept once finished.
    s.addPending(s.newCommand('S', nullptr, nullptr));
    s.addPending(s.newCommand('S', nullptr, nullptr));
    EXPECT_NE(s.pending.front()->serial, s.pending.back()->serial);
    s.finishFirstPending();
    s.finishFirstPending();
    EXPECT_EQ(spare.count, 2u);
    EXPECT_NE(spare.first, nullptr);
  }).join();
  EXPECT_TRUE(s.pending.empty());
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
