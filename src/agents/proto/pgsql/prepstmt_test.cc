/*
 * Drives prepStmtBox the way a connection would. The tests check eviction of the least recently
 * used statement once the limit is reached, portals leaving with their statement on replacement or
 * eviction, the unnamed statement and portal after each way they can leave, and recent lookups by
 * the name as sent. Table tests cover splitStatementText and prepStmtRebuilder with Bind payloads
 * laid out by values(). A final test asks one event for its text from two threads at once.
 */
#include "agents/proto/pgsql/prepstmt.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "agents/proto/pgsql/text.h"

namespace zr::agents::proto::pgsql {
namespace {

// A bare record with only Name and Text set, not yet held by any box.
StmtPtr stmt(const std::string& name, std::string text = "SELECT 1") {
  auto s = std::make_shared<prepStmtInfo>();
  s->Name = name;
  s->Text = std::move(text);
  return s;
}

class BoxTest : public ::testing::Test {
 protected:
  prepStmtBox box;
};

// With a limit of 3, a takes clock 1 and b clock 2; the getStmt and addPortal of b move it to 4. c
// takes 5 and fills the box, so the LRU is built in the order a, b, c. getStmt("a") then leaves b
// oldest, and adding d evicts b through deleteStmt, which also removes portal pb.
TEST_F(BoxTest, LeastRecentlyUsedGoesWithItsPortals) {
  box.setMaxStatements(3);
  box.addStmt("a", stmt("a"));
  box.addStmt("b", stmt("b"));
  box.addPortal("pb", prepStmtPortal{box.getStmt("b"), {}, false});
  box.addStmt("c", stmt("c"));
  ASSERT_NE(box.getStmt("a"), nullptr);
  EXPECT_TRUE(box.lruMode());
  box.addStmt("d", stmt("d"));
  EXPECT_EQ(box.statementCount(), 3u);
  EXPECT_EQ(box.getStmt("b"), nullptr);
  EXPECT_EQ(box.getPortal("pb"), nullptr);
  for (auto n : {"a", "c", "d"}) EXPECT_NE(box.getStmt(n), nullptr) << n;
}

// Past its limit, the box orders its statements by use in its LRU: each way of using the oldest
// statement saves it from the next eviction, also after the statement was replaced or used
// before; a peek is no use.
TEST(BoxLru, EveryUseMakesTheStatementTheNewest) {
  struct Case {
    const char* name;
    void (*use)(prepStmtBox&);
    const char* evicted;  // by the next new statement
  };
  // Before each use the order is a, b, c with a oldest; recentStmt("A") hits because getStmt("a")
  // filled a's slot while pa was added. A peek, or a use of b, leaves a to be evicted.
  const Case cases[] = {
      {"getStmt", [](prepStmtBox& b) { (void)b.getStmt("a"); }, "b"},
      {"recentStmt", [](prepStmtBox& b) { ASSERT_NE(b.recentStmt("A"), nullptr); }, "b"},
      {"getPortal", [](prepStmtBox& b) { ASSERT_NE(b.getPortal("pa"), nullptr); }, "b"},
      {"rebindPortal", [](prepStmtBox& b) { ASSERT_NE(b.rebindPortal("pa", b.getStmt("a")), nullptr); }, "b"},
      {"rebound to another", [](prepStmtBox& b) { ASSERT_NE(b.rebindPortal("pc", b.getStmt("a")), nullptr); }, "b"},
      {"replaced", [](prepStmtBox& b) { b.addStmt("a", stmt("a", "SELECT 2")); }, "b"},
      {"replaced twice, then used",
       [](prepStmtBox& b) {
         // Each replacement carries a's LRU node over to the new record, so the later uses of b, c
         // and a still move it.
         b.addStmt("a", stmt("a", "SELECT 2"));
         b.addStmt("a", stmt("a", "SELECT 3"));
         (void)b.getStmt("b");
         (void)b.getStmt("c");
         (void)b.getStmt("a");
       },
       "b"},
      {"peekStmt", [](prepStmtBox& b) { (void)b.peekStmt("a"); }, "a"},
      {"another one used", [](prepStmtBox& b) { (void)b.getStmt("b"); }, "a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    prepStmtBox b;
    b.setMaxStatements(3);
    for (const char* n : {"a", "b", "c"}) b.addStmt(n, stmt(n));
    b.addPortal("pa", prepStmtPortal{b.getStmt("a"), {}, false});
    b.addPortal("pc", prepStmtPortal{b.getStmt("c"), {}, false});
    // a is the oldest again.
    (void)b.getStmt("b");
    (void)b.getStmt("c");
    ASSERT_TRUE(b.lruMode());
    // The use under test runs just before d is added.
    k.use(b);
    b.addStmt("d", stmt("d"));
    EXPECT_EQ(b.statementCount(), 3u);
    for (const char* n : {"a", "b", "c", "d"})
      EXPECT_EQ(b.peekStmt(n) == nullptr, std::string_view(n) == k.evicted) << n;
  }
}

// The first add skips the limit check. Adding b reaches it with two statements and builds an LRU
// of capacity 1 holding a, then b, and the push of b evicts a.
TEST_F(BoxTest, LimitBelowOneActsAsOne) {
  box.setMaxStatements(0);
  box.addStmt("a", stmt("a"));
  box.addStmt("b", stmt("b"));
  EXPECT_EQ(box.statementCount(), 1u);
  EXPECT_NE(box.getStmt("b"), nullptr);
}

TEST_F(BoxTest, ReplacingAStatementDropsItsPortals) {
  box.addStmt("s", stmt("s"));
  box.addPortal("p", prepStmtPortal{box.getStmt("s"), {}, false});
  // The old record is detached, so portal p goes with it. The map entry and the slot that
  // getStmt("s") filled now serve the new record.
  box.addStmt("s", stmt("s", "SELECT 2"));
  EXPECT_EQ(box.getPortal("p"), nullptr);
  EXPECT_EQ(box.getStmt("s")->Text, "SELECT 2");
  // The last lookups, which held the statement it replaced, find the new one.
  for (const char* raw : {"s", "S"}) {
    // "S" is folded to 's' by recentStmt alone; getStmt would miss it.
    ASSERT_NE(box.recentStmt(raw), nullptr) << raw;
    EXPECT_EQ((*box.recentStmt(raw))->Text, "SELECT 2") << raw;
  }
  EXPECT_EQ(box.peekStmt("s")->Text, "SELECT 2");
}

TEST_F(BoxTest, RebindingMovesThePortal) {
  box.addStmt("s1", stmt("s1"));
  box.addStmt("s2", stmt("s2"));
  box.addPortal("p", prepStmtPortal{box.getStmt("s1"), {}, false});
  // Binding p to s2 moves the name from s1's set to s2's, so deleting s1 no longer takes p.
  box.addPortal("p", prepStmtPortal{box.getStmt("s2"), {}, false});
  EXPECT_TRUE(box.getStmt("s1")->portals.empty());
  box.deleteStmt("s1");
  ASSERT_NE(box.getPortal("p"), nullptr);
  EXPECT_EQ(box.getPortal("p")->prepStmt->Name, "s2");
}

// Binding an existing portal anew in place does what addPortal does: the name moves between the
// statements' portal lists, the suspension ends and the statement counts as used.
TEST_F(BoxTest, RebindInPlaceActsAsAddPortal) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rebindPortal" : "addPortal");
    prepStmtBox b;
    b.addStmt("s1", stmt("s1"));
    b.addStmt("s2", stmt("s2"));
    // No portal map exists yet, so the rebind is refused.
    EXPECT_EQ(b.rebindPortal("p", b.getStmt("s1")), nullptr) << "no portal yet";
    EXPECT_EQ(b.portalCount(), 0u);
    b.addPortal("p", prepStmtPortal{b.getStmt("s1"), {}, false});
    // Suspended here so that the bind can be seen to end the suspension.
    b.getPortal("p")->suspended = true;
    const uint64_t clock = b.clockValue();
    StmtPtr s2 = b.getStmt("s2");
    if (inPlace) {
      prepStmtPortal* p = b.rebindPortal("p", s2);
      ASSERT_NE(p, nullptr);
      p->values.valid = true;
    } else {
      BoundValues v;
      v.valid = true;
      b.addPortal("p", prepStmtPortal{s2, v, false});
    }
    // getStmt("s2") counts one use. The bind counts one more, as addPortal's use of the map's
    // statement or as rebindPortal's use of stmt.
    EXPECT_EQ(b.clockValue(), clock + 2) << "the lookup of s2 and the bind are uses";
    ASSERT_NE(b.getPortal("p"), nullptr);
    EXPECT_FALSE(b.getPortal("p")->suspended);
    EXPECT_TRUE(b.getPortal("p")->values.valid);
    EXPECT_TRUE(b.getStmt("s1")->portals.empty());
    EXPECT_EQ(b.getStmt("s2")->portals.count("p"), 1u);
    b.deleteStmt("s1");
    ASSERT_NE(b.getPortal("p"), nullptr);
    b.deleteStmt("s2");
    EXPECT_EQ(b.getPortal("p"), nullptr);
    // deleteStmt left s2 out of the box (inBox false), so rebinding to it fails even through the
    // pointer still held.
    EXPECT_EQ(b.rebindPortal("p", s2), nullptr) << "a statement no longer in the box";
  }
}

// The unnamed statement is found for what the box holds now, after each way it can leave.
TEST_F(BoxTest, TheUnnamedStatementIsTheLatestOne) {
  struct Case {
    const char* name;
    void (*leave)(prepStmtBox&);
    size_t with;  // statements once it is back
  };
  // For "evicted", with a limit of 2 the box holds "" and a and switches to the LRU, and adding b
  // evicts "". Bringing "" back then evicts a, so two statements remain.
  const Case cases[] = {
      {"closed", [](prepStmtBox& b) { b.deleteStmt(""); }, 1},
      {"cleared", [](prepStmtBox& b) { b.clear(); }, 1},
      {"evicted",
       [](prepStmtBox& b) {
         b.setMaxStatements(2);
         b.addStmt("a", stmt("a"));
         b.addStmt("b", stmt("b"));
       },
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    prepStmtBox b;
    // An empty box has no recent lookups, so the peek misses.
    EXPECT_EQ(b.peekStmt(""), nullptr) << "nothing held yet";
    b.addStmt("", stmt("", "SELECT 1"));
    k.leave(b);
    EXPECT_EQ(b.getStmt(""), nullptr);
    EXPECT_EQ(b.peekStmt(""), nullptr);
    EXPECT_EQ(b.recentStmt(""), nullptr);
    const size_t others = b.statementCount();
    // Deleting an absent unnamed statement changes nothing.
    b.deleteStmt("");
    EXPECT_EQ(b.statementCount(), others);
    b.addStmt("", stmt("", "SELECT 2"));
    EXPECT_EQ(b.statementCount(), k.with);
    ASSERT_NE(b.getStmt(""), nullptr);
    EXPECT_EQ(b.getStmt("")->Text, "SELECT 2");
    ASSERT_NE(b.peekStmt(""), nullptr);
    EXPECT_EQ(b.peekStmt("")->Text, "SELECT 2");
    ASSERT_NE(b.recentStmt(""), nullptr);
    EXPECT_EQ((*b.recentStmt(""))->Text, "SELECT 2");
    // A replacement keeps the count, in LRU mode or not.
    b.addStmt("", stmt("", "SELECT 3"));
    EXPECT_EQ(b.statementCount(), k.with);
    EXPECT_EQ(b.getStmt("")->Text, "SELECT 3");
    ASSERT_NE(b.peekStmt(""), nullptr);
    EXPECT_EQ(b.peekStmt("")->Text, "SELECT 3");
    ASSERT_NE(b.recentStmt(""), nullptr);
    EXPECT_EQ((*b.recentStmt(""))->Text, "SELECT 3");
    b.deleteStmt("");
    // Only the unnamed statement leaves; the others stay.
    EXPECT_EQ(b.statementCount(), k.with - 1);
    EXPECT_EQ(b.getStmt(""), nullptr);
    EXPECT_EQ(b.peekStmt(""), nullptr);
    EXPECT_EQ(b.recentStmt(""), nullptr);
  }
}

// The unnamed portal goes with the statement it is bound to last, and with no other, however it
// was bound anew or removed before.
TEST_F(BoxTest, TheUnnamedPortalGoesWithItsStatement) {
  struct Case {
    const char* name;
    void (*before)(prepStmtBox&);  // run before the unnamed portal is bound to s2
    bool inPlace;
  };
  auto nothing = [](prepStmtBox&) {};
  auto removed = [](prepStmtBox& b) { b.deletePortal(""); };
  // Replacing s1 detaches the old record, leaving the unnamed entry kept with no statement, and
  // the addPortal after it takes that entry back.
  auto replaced = [](prepStmtBox& b) {
    b.addStmt("s1", stmt("s1", "SELECT 3"));
    b.addPortal("", prepStmtPortal{b.getStmt("s1"), {}, false});
  };
  // Each case must end with the unnamed portal listed only by s2.
  const Case cases[] = {
      {"added anew", nothing, false},
      {"bound in place", nothing, true},
      {"after its removal", removed, false},
      {"in place after its removal", removed, true},
      {"after its statement was replaced", replaced, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    prepStmtBox b;
    b.addStmt("s1", stmt("s1"));
    b.addStmt("s2", stmt("s2"));
    b.addPortal("", prepStmtPortal{b.getStmt("s1"), {}, false});
    k.before(b);
    StmtPtr s2 = b.getStmt("s2");
    if (k.inPlace) {
      ASSERT_NE(b.rebindPortal("", s2), nullptr);
    } else {
      b.addPortal("", prepStmtPortal{s2, {}, false});
    }
    // Binding to s2 moved the unnamed flag, so deleting s1 must not take the portal.
    b.deleteStmt("s1");
    ASSERT_NE(b.getPortal(""), nullptr) << "s1 no longer holds it";
    EXPECT_EQ(b.getPortal("")->prepStmt, s2);
    EXPECT_EQ(b.portalCount(), 1u);
    // Replacing s2 detaches it. The unnamed entry stays with no statement, and portalCount leaves
    // it out.
    b.addStmt("s2", stmt("s2", "SELECT 2"));
    EXPECT_EQ(b.getPortal(""), nullptr) << "replacing s2 removes it";
    EXPECT_EQ(b.portalCount(), 0u);
  }
}

// deletePortal counts no use, so the clock stays where it was.
TEST_F(BoxTest, DeletingAPortalIsNoUse) {
  box.addStmt("s", stmt("s"));
  box.addPortal("p", prepStmtPortal{box.getStmt("s"), {}, false});
  const uint64_t before = box.clockValue();
  box.deletePortal("p");
  EXPECT_EQ(box.clockValue(), before);
  EXPECT_EQ(box.portalCount(), 0u);
}

// The first portal is refused because the box holds no statement. The second is refused because no
// statement named x is held.
TEST_F(BoxTest, PortalForUnknownStatementIsRefused) {
  box.addPortal("p", prepStmtPortal{stmt("x"), {}, false});
  EXPECT_EQ(box.portalCount(), 0u);
  box.addStmt("s", stmt("s"));
  box.addPortal("p", prepStmtPortal{stmt("x"), {}, false});
  EXPECT_EQ(box.portalCount(), 0u);
}

// a takes clock 1 and getStmt 2. clear keeps the clock, so b takes 3, which is before + 1.
TEST_F(BoxTest, ClearKeepsTheClock) {
  box.addStmt("a", stmt("a"));
  box.getStmt("a");
  const uint64_t before = box.clockValue();
  box.clear();
  EXPECT_EQ(box.statementCount(), 0u);
  box.addStmt("b", stmt("b"));
  EXPECT_EQ(box.clockValue(), before + 1);
}

// getStmt compares names exactly; only recentStmt folds case.
TEST_F(BoxTest, NamesAreComparedAsGiven) {
  box.addStmt("a", stmt("a"));
  EXPECT_EQ(box.getStmt("A"), nullptr);
}

// A statement found by the name as the client sent it is the one its normalised name finds, and
// counts as the same use.
TEST_F(BoxTest, RecentStatementByTheNameAsSent) {
  // "p_1x" takes the slot of the last lookups that "p_1" takes.
  for (const char* n : {"p_1", "p_1x", "p_2", "stmt", "a b", "s\xc3\xa9", "@[`{"}) box.addStmt(n, stmt(n));
  // Besides capitals, the sent names include blanks at either end, non-ASCII bytes, the bytes just
  // outside 'A' to 'Z' and 'a' to 'z', and names no statement has.
  const char* sent[] = {"P_1X", "P_1",       "p_1",       "P_2",  "STMT", "sTmT", "stmt ", " stmt", "\tSTMT", "A B",
                        "a  b", "S\xc3\xa9", "S\xc3\x89", "@[`{", "`[@{", "P_3",  "p_1y",  "P_",    "x"};
  for (const char* raw : sent) {
    SCOPED_TRACE(raw);
    // Each lookup twice: the first may leave the statement among the last lookups.
    for (int round = 0; round < 2; ++round) {
      const uint64_t clock = box.clockValue();
      const StmtPtr* found = box.recentStmt(raw);
      // recentStmt may decline. Only a hit is checked: it must agree with the full lookup and
      // count exactly one use.
      if (found == nullptr) continue;
      // Read before the lookup below changes the last lookups.
      const prepStmtInfo* got = found->get();
      EXPECT_EQ(box.clockValue(), clock + 1);
      EXPECT_EQ(got, box.getStmt(normalizeName(raw)).get());
    }
    (void)box.getStmt(normalizeName(raw));
  }
  // Right after a lookup of the same statement.
  for (const char* raw : {"P_1", "STMT", "A B"}) {
    (void)box.getStmt(normalizeName(raw));
    // getStmt has just filled the slot for the normalised name, so the name as sent must hit.
    EXPECT_NE(box.recentStmt(raw), nullptr) << raw;
  }
}

TEST_F(BoxTest, MismatchedNameIsAProgrammingError) { EXPECT_THROW(box.addStmt("a", stmt("b")), Panic); }

// "$10 x" reads two digits (n = 1, then 10, within the 10 values) and starts with an empty
// literal. "$$ quoted $$" fails at the second '$', and "tail $" fails for want of digits.
TEST(SplitText, Table) {
  struct Case {
    std::string text;
    uint32_t values;
    bool ok;
    std::vector<prepStmtSubst> want;
  } cases[] = {
      {"SELECT $1, $2", 2, true, {{"SELECT ", 1}, {", ", 2}}},
      {"($1)", 1, true, {{"(", 1}, {")", 0}}},
      {"x = $1", 1, true, {{"x = ", 1}}},
      {"no params", 0, true, {{"no params", 0}}},
      {"", 0, true, {{"", 0}}},
      {"$0", 1, false, {}},
      {"$01", 1, false, {}},
      {"$a", 1, false, {}},
      {"$$ quoted $$", 1, false, {}},
      {"$1$2", 2, false, {}},
      {"$3", 2, false, {}},
      {"tail $", 1, false, {}},
      {"$10 x", 10, true, {{"", 10}, {" x", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<prepStmtSubst> out;
    ASSERT_EQ(splitStatementText(c.text, c.values, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// The Bind payload from its value count on, as request_Bind hands it over.
std::vector<uint8_t> values(std::initializer_list<fixtures::Value> v, uint16_t results = 0) {
  // The layout that build reads: a 16-bit value count; for each value a 32-bit length and the
  // bytes, with 0xFFFFFFFF (read as -1) for NULL; then the result format count and that many zero
  // codes.
  fixtures::Bytes b;
  fixtures::put16(b, uint32_t(v.size()));
  for (const auto& x : v) {
    if (x.null) {
      fixtures::put32(b, 0xFFFFFFFF);
    } else {
      fixtures::put32(b, uint32_t(x.bytes.size()));
      b.insert(b.end(), x.bytes.begin(), x.bytes.end());
    }
  }
  fixtures::put16(b, results);
  for (uint16_t i = 0; i < results; ++i) fixtures::put16(b, 0);
  return b;
}

// A single text format code, for a statement with one value.
const std::vector<uint8_t> kText{0};

// "shortValues" leaves 2 bytes where the first length needs 6, "badLength" reads -2, and
// "valuePastEnd" claims 9 bytes with 3 left. "resultSectionWrong" announces one result code and
// has none left, and "resultCodes" has exactly its 4 bytes.
TEST(Rebuilder, Table) {
  using fixtures::null;
  using fixtures::text;
  struct Case {
    std::string name;
    std::string stmtText;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> codes;
    uint16_t count;
    std::string want;
  } cases[] = {
      {"textAndNull", "SELECT $1, $2", values({text("abc"), null()}), {0, 0}, 2, "SELECT 'abc', NULL"},
      {"resultCodes", "SELECT $1", values({text("a")}, 2), {0}, 1, "SELECT 'a'"},
      {"binaryUndeclared", "WHERE id = $1", values({fixtures::Value{false, {0, 0, 0, 42}}}), {1}, 1, "WHERE id = 42"},
      {"quote", "SELECT $1", values({text("it's")}), {0}, 1, "SELECT E'it\\'s'"},
      {"noValues", "SELECT 1", values({}), {}, 0, "SELECT 1"},
      {"cannotCut", "SELECT $$x$$", values({}), {}, 0, ""},
      {"shortValues", "SELECT $1", std::vector<uint8_t>{0, 1, 0, 0}, {0}, 1, ""},
      {"badLength", "SELECT $1", std::vector<uint8_t>{0, 1, 0xff, 0xff, 0xff, 0xfe, 0, 0}, {0}, 1, ""},
      {"valuePastEnd", "SELECT $1", std::vector<uint8_t>{0, 1, 0, 0, 0, 9, 'a', 0, 0}, {0}, 1, ""},
      {"resultSectionWrong", "SELECT $1", std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 'a', 0, 1}, {0}, 1, ""},
      {"noStatementText", "", values({text("a")}), {0}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = stmt("s", c.stmtText);
    prepStmtRebuilder r(*st, c.codes, c.buf, c.count);
    EXPECT_EQ(r.String(), c.want);
    // The second call reuses the cut stored in the record, or the stored empty cut for a text that
    // could not be cut.
    EXPECT_EQ(r.String(), c.want) << "the statement's cut is reused";
  }
}

TEST(Rebuilder, CutOnceAndLearnsTheCount) {
  using fixtures::text;
  auto st = stmt("s", "SELECT $1");
  const auto va = values({text("a")}), vb = values({text("b")});
  prepStmtRebuilder first(*st, kText, va, 1);
  EXPECT_EQ(first.String(), "SELECT 'a'");
  // The first successful cut stores the value count in NumParams.
  EXPECT_EQ(st->NumParams.load(), 1u);
  {
    // SplitText is guarded by rebuildMutex, so it is read under the lock.
    platform::sync::MutexLock lock(rebuildMutex);
    ASSERT_TRUE(st->SplitText.has_value());
  }
  prepStmtRebuilder second(*st, kText, vb, 1);
  EXPECT_EQ(second.String(), "SELECT 'b'");
  // The "$$" makes the cut fail and stores an empty cut.
  auto bad = stmt("t", "SELECT $$x$$ , $1");
  prepStmtRebuilder r1(*bad, kText, va, 1);
  EXPECT_EQ(r1.String(), "");
  // The second rebuild fails at the start without cutting again.
  prepStmtRebuilder r2(*bad, kText, va, 1);
  EXPECT_EQ(r2.String(), "") << "a text that cannot be cut stays empty for every execution";
}

// What a simple Query does to the box: the unnamed statement and portal go, whichever of them it
// holds, and nothing named goes with them.
TEST_F(BoxTest, DeleteUnnamedTakesOnlyTheUnnamedOnes) {
  struct Case {
    const char* name;
    void (*fill)(prepStmtBox&);
    size_t statements, portals;  // left after deleteUnnamed
  };
  const Case cases[] = {
      {"empty", [](prepStmtBox&) {}, 0, 0},
      {"named only",
       [](prepStmtBox& b) {
         b.addStmt("s", stmt("s"));
         b.addPortal("p", prepStmtPortal{b.getStmt("s"), {}, false});
       },
       1, 1},
      {"unnamed statement", [](prepStmtBox& b) { b.addStmt("", stmt("")); }, 0, 0},
      {"unnamed portal of a named statement",
       [](prepStmtBox& b) {
         b.addStmt("s", stmt("s"));
         b.addPortal("", prepStmtPortal{b.getStmt("s"), {}, false});
       },
       1, 0},
      {"both, beside named ones",
       [](prepStmtBox& b) {
         b.addStmt("s", stmt("s"));
         b.addStmt("", stmt(""));
         // Crossed bindings: p belongs to the unnamed statement, and the unnamed portal belongs to
         // s. The two deletes in deleteUnnamed therefore take one portal each.
         b.addPortal("p", prepStmtPortal{b.getStmt(""), {}, false});
         b.addPortal("", prepStmtPortal{b.getStmt("s"), {}, false});
       },
       1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    prepStmtBox b;
    k.fill(b);
    // deletePortal("") keeps the unnamed entry with no statement. deleteStmt("") then detaches "",
    // which erases p, so portalCount reaches 0 while s remains.
    b.deleteUnnamed();
    EXPECT_EQ(b.getStmt(""), nullptr);
    EXPECT_EQ(b.getPortal(""), nullptr);
    EXPECT_EQ(b.statementCount(), k.statements);
    EXPECT_EQ(b.portalCount(), k.portals);
    if (k.statements > 0) {
      EXPECT_NE(b.getStmt("s"), nullptr);
    }
  }
}

TEST(Rebuilder, EventProducesTextOnceAcrossThreads) {
  using fixtures::text;
  auto st = stmt("s", "SELECT $1");
  auto e = std::make_shared<QueryEvent>();
  BoundValues bound;
  // The bound data is laid out as the one format code followed by the payload from the value count
  // on.
  bound.data = kText;
  const auto v = values({text("x")});
  bound.data.insert(bound.data.end(), v.begin(), v.end());
  bound.count = 1;
  bound.valid = true;
  e->share(st);
  e->setBound(bound);
  EXPECT_FALSE(e->TextIsEmpty());
  std::string a, b;
  // Both threads race for the first Text, and both must get the same text.
  std::thread t1([&] { a = e->Text(); });
  std::thread t2([&] { b = e->Text(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "SELECT 'x'");
  EXPECT_EQ(b, a);
  EXPECT_FALSE(e->TextIsEmpty());
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
