/*
 * Tests the Result bit tests and their text, the chain's order and early stop, the EligibleFilter
 * cases and the two drop filters; events come from the testing helpers' Query and FakeEvent.
 */
#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/drop_zorvane_queries/drop_zorvane_queries.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/testing_filter.h"

namespace zr::agents::queryagent::filter {
namespace {

using testing::At;
using testing::FakeEvent;
using testing::Query;

TEST(Result, TestsAndText) {
  struct Case {
    uint8_t bits;
    const char* text;
    bool audit, unimportant;
  };
  // 0x1C is IMPORTANT|AUDIT|RATELIMITED; in 0x3F the UNIMPORTANT bit is set but hidden by
  // IMPORTANT, so its name is missing from the text.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]", false, false},
      {0x06, "[SAMPLE|IMPORTANT]", false, false},
      {0x0E, "[SAMPLE|IMPORTANT|AUDIT]", true, false},
      {0x1C, "[IMPORTANT|AUDIT|RATELIMITED]", true, false},
      {0x24, "[IMPORTANT]", false, false},  // IMPORTANT hides UNIMPORTANT
      {0x21, "[DROP|UNIMPORTANT]", false, true},
      {0x08, "[]", false, false},  // a lone AUDIT is no audit
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]", true, false},
  };
  for (const auto& c : cases) {
    const Result r(c.bits);
    // The streamed bits name the failing case.
    EXPECT_EQ(r.String(), c.text) << int(c.bits);
    EXPECT_EQ(r.Audit(), c.audit) << int(c.bits);
    EXPECT_EQ(r.Unimportant(), c.unimportant) << int(c.bits);
    // The plain bit tests must follow their single bits whatever else is set.
    EXPECT_EQ(r.Drop(), (c.bits & 1) != 0);
    EXPECT_EQ(r.Sample(), (c.bits & 2) != 0);
    EXPECT_EQ(r.Important(), (c.bits & 4) != 0);
    EXPECT_EQ(r.RateLimited(), (c.bits & 0x10) != 0);
  }
}

// Records its calls and returns a fixed set of added bits.
struct Recorder : Filter {
  explicit Recorder(uint8_t add) : add(add) {}
  // Keeps the result it was given so a test can see what the earlier filter passed on.
  Result Check(Time, const Event&, Result r) override {
    calls++;
    seen = r;
    return r.With(add);
  }
  uint8_t add;
  int calls = 0;
  Result seen;
};

TEST(FilterChain, LeavesOutDummiesAndAbsentFilters) {
  auto f = std::make_shared<Recorder>(SAMPLE);
  // Only f survives the two DummyFilters and the null pointer.
  auto chain = NewFilterChain({std::make_shared<DummyFilter>(), nullptr, f, std::make_shared<DummyFilter>()});
  EXPECT_EQ(chain.Len(), 1u);
  auto e = Query(1);
  // The recorder's SAMPLE comes back from its one call.
  EXPECT_EQ(chain.Check(At(0), e), Result(SAMPLE));
  EXPECT_EQ(f->calls, 1);

  auto empty = NewFilterChain({std::make_shared<DummyFilter>(), nullptr});
  EXPECT_EQ(empty.Len(), 0u);
  // A chain with no filters returns the PASSTHROUGH it started from.
  EXPECT_EQ(empty.Check(At(0), e), Result(PASSTHROUGH));
}

TEST(FilterChain, StopsAfterDropAndPassesResultsOn) {
  auto first = std::make_shared<Recorder>(UNIMPORTANT);
  auto dropper = std::make_shared<Recorder>(DROP);
  auto never = std::make_shared<Recorder>(SAMPLE);
  auto chain = NewFilterChain({first, dropper, never});
  auto e = Query(1);
  // first adds UNIMPORTANT, dropper adds DROP and the chain stops, so never's SAMPLE is absent.
  EXPECT_EQ(chain.Check(At(0), e), Result(DROP | UNIMPORTANT));
  // dropper saw exactly what first returned.
  EXPECT_EQ(dropper->seen, Result(UNIMPORTANT));
  EXPECT_EQ(never->calls, 0);
}

TEST(EligibleFilter, Cases) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    std::string text;
    std::vector<proto::query::Tag> tags;
    uint8_t want;
  };
  // Action must equal query or execute exactly, in case and length; an empty text adds UNIMPORTANT
  // before the tag loop, hence 0x21 when the tag then drops it.
  const Case cases[] = {
      {"query", "query", false, "select 1", {}, 0x00},
      {"execute", "execute", false, "select 1", {}, 0x00},
      {"prepare", "prepare", false, "select 1", {}, 0x01},
      {"close", "close", false, "select 1", {}, 0x01},
      {"capital QUERY", "QUERY", false, "select 1", {}, 0x01},
      {"query cut short", "quer", false, "select 1", {}, 0x01},
      {"query run on", "querys", false, "select 1", {}, 0x01},
      {"execute cut short", "execut", false, "select 1", {}, 0x01},
      {"execute run on", "executes", false, "select 1", {}, 0x01},
      {"no action", "", false, "select 1", {}, 0x01},
      {"cursor execute", "execute", true, "select 1", {}, 0x01},
      {"empty text", "query", false, "", {}, 0x20},
      {"empty text sampleexplain tag", "query", false, "", {{"zropts", "sampleexplain"}}, 0x21},
      {"sampleexplain tag", "query", false, "x", {{"a", "b"}, {"zropts", "sampleexplain"}}, 0x01},
      {"other zropts value", "query", false, "x", {{"zropts", "other"}}, 0x00},
      {"sampleexplain under another name", "query", false, "x", {{"opts", "sampleexplain"}}, 0x00},
      {"tag case differs", "query", false, "x", {{"zropts", "SampleExplain"}}, 0x00},
  };
  for (const auto& c : cases) {
    // Query builds an event with id 1 and the case text; the other fields are set after it.
    FakeEvent e = Query(1, c.text);
    e.action = c.action;
    e.cursor = c.cursor;
    e.tags = c.tags;
    // Each case starts from PASSTHROUGH, so want shows only this filter's bits.
    EXPECT_EQ(eligible::EligibleFilter().Check(At(0), e, {}).Bits(), c.want) << c.name;
  }
}

TEST(EligibleFilter, APrepareStopsTheChain) {
  auto after = std::make_shared<Recorder>(SAMPLE);
  auto chain = NewFilterChain({std::make_shared<eligible::EligibleFilter>(), after});
  FakeEvent e = Query(1);
  e.action = "prepare";
  // DROP from the first filter keeps the second from running at all.
  EXPECT_EQ(chain.Check(At(0), e), Result(DROP));
  EXPECT_EQ(after->calls, 0);
}

TEST(DropFilters, Cases) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t in, unsampled, zorvane;
  };
  // DropUnsampled adds DROP whenever SAMPLE is missing; the text filter does a case-sensitive
  // substring search, so a match inside a word counts and a capital does not.
  const Case cases[] = {
      {"important not sampled", "select 1", 0x04, 0x05, 0x04},
      {"sampled important", "select 1", 0x06, 0x06, 0x06},
      {"nothing", "select 1", 0x00, 0x01, 0x00},
      {"sampleexplain text", "/* sampleexplain */ select 1", 0x06, 0x06, 0x07},
      {"sampleexplain inside a word", "xsampleexplainx", 0x00, 0x01, 0x01},
      {"capital in the word", "/* sampleExplain */ select 1", 0x06, 0x06, 0x06},
  };
  for (const auto& c : cases) {
    FakeEvent e = Query(1, c.text);
    // Both filters get the same input result and event.
    EXPECT_EQ(drop_unsampled::DropUnsampledFilter().Check(At(0), e, c.in).Bits(), c.unsampled) << c.name;
    EXPECT_EQ(drop_zorvane_queries::DropZorvaneQueriesFilter().Check(At(0), e, c.in).Bits(), c.zorvane) << c.name;
  }
}

}  // namespace
}  // namespace zr::agents::queryagent::filter
