#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zr::core::telemetry {
namespace {

TEST(TelemetryTest, ScrubMetricNameComponent) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", "hello_world_"},
      {"__init__", "init_"},
      {"my-db.prod2", "my_db_prod2"},
      {"ABC", "abc"},
      {"a__b", "a_b"},
      {"", ""},
      {"---", ""},
      {"\xc3\xa9\xc3\xa8", ""},    // only bytes outside ASCII
      {"caf\xc3\xa9 x", "caf_x"},  // each byte of a multi-byte character is an other byte
      {"what?is 10.1.2.3", "what?is_10_1_2_3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(TelemetryTest, DigestNumbers) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"db_2019_01", "db_?_?"},
      {"123", "?"},
      {"x1y22z333", "x?y?z?"},
      {"no digits", "no digits"},
      {"", ""},
      {"9a", "?a"},
      {"a?1", "a??"},
      {"\xff"
       "0",
       "\xff?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(TelemetryTest, AddReplacesAndObservationsCarryHeader) {
  Sample s = NewSample(42, ts::Ts{1700000000});
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());

  s.Add("a.b", 1, SpecimenCounter);
  s.Add("c.d", 2, SpecimenGauge);
  s.Add("a.b", 3.5, SpecimenCumulative);  // replaces value and kind
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points.at("a.b").Name, "a.b");
  EXPECT_EQ(s.Points.at("a.b").Value, 3.5);
  EXPECT_EQ(s.Points.at("a.b").Type, 'd');

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  std::set<std::string> names;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp.v, 1700000000u);
    EXPECT_EQ(o.Rate, 0);
    const auto& p = s.Points.at(std::string(o.Name));
    EXPECT_EQ(o.Value, p.Value);
    EXPECT_EQ(o.Type, p.Type);
    names.insert(std::string(o.Name));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.b", "c.d"}));

  // The reusing form clears what was there.
  std::vector<Observation> again(7);
  s.GetObservations(again);
  EXPECT_EQ(again.size(), 2u);
}

// The points of s as name -> (value, kind), checked against find and at on the way.
std::map<std::string, std::pair<double, uint8_t>> Contents(const Sample& s) {
  std::map<std::string, std::pair<double, uint8_t>> out;
  for (const auto& [name, p] : s.Points) {
    EXPECT_EQ(p.Name, name);
    EXPECT_TRUE(out.emplace(std::string(name), std::make_pair(p.Value, p.Type)).second) << "twice: " << name;
    const auto it = s.Points.find(name);
    EXPECT_TRUE(it != s.Points.end() && it->second.Value == p.Value) << name;
  }
  EXPECT_EQ(out.size(), s.GetNumMetrics());
  return out;
}

// Many points, names of every length (one longer than a name block), replacements after the map
// grew, copies and moves, and maps built on the storage of maps that went: every name keeps its
// own point.
TEST(TelemetryTest, PointMapKeepsEveryNameThroughGrowthCopiesAndReuse) {
  std::map<std::string, std::pair<double, uint8_t>> want;
  auto build = [&](int n, size_t reserve) {
    Sample s = NewSample(7, ts::Ts{9});
    if (reserve != 0) s.Points.reserve(reserve);
    want.clear();
    for (int i = 0; i < n; i++) {
      std::string name = "p." + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
      if (i == n / 2) name = std::string(70000, 'L');
      s.Add(name, i, SpecimenCounter);
      want[name] = {i, SpecimenCounter};
    }
    for (int i = 0; i < n; i += 7) {  // replace every seventh
      const std::string name = "p." + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
      if (want.count(name) == 0) continue;
      s.Add(name, -i, SpecimenGauge);
      want[name] = {-i, SpecimenGauge};
    }
    return s;
  };
  for (const auto& [n, reserve] : std::vector<std::pair<int, size_t>>{{5000, 0}, {3, 0}, {4000, 4001}, {1, 1}}) {
    Sample s = build(n, reserve);
    EXPECT_EQ(Contents(s), want) << n;
    EXPECT_FALSE(s.Points.contains("absent"));
    EXPECT_THROW(s.Points.at("absent"), std::out_of_range);

    const Sample copy = s;
    Sample moved = std::move(s);
    s = NewSample(1, ts::Ts{1});  // the moved-from sample is usable again
    s.Add("fresh", 1, SpecimenGauge);
    EXPECT_EQ(Contents(s).size(), 1u);
    EXPECT_EQ(Contents(copy), want) << n;
    EXPECT_EQ(Contents(moved), want) << n;
    moved = copy;  // the old storage goes back for the next map
    EXPECT_EQ(Contents(moved), want) << n;
    // Observations carry the names the map holds.
    size_t seen = 0;
    for (const Observation& o : moved.GetObservations()) seen += want.count(std::string(o.Name));
    EXPECT_EQ(seen, want.size());
  }
}

// SetAll stores what one Set after another stores, in the same order: replacements within a run
// and across runs, a map growing from nothing or from a reserve, names longer than a block.
TEST(TelemetryTest, SetAllMatchesSetOneAtATime) {
  struct Case {
    int n;
    int repeatEvery;  // every so many points reuse an earlier name
    size_t reserve;
  } cases[] = {{1, 0, 0}, {31, 0, 0}, {33, 5, 0}, {100, 3, 0}, {5000, 7, 0}, {5000, 0, 5000}, {70, 1, 16}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    std::vector<Points::Pending> pending;
    for (int i = 0; i < c.n; i++) {
      const int id = c.repeatEvery != 0 && i % c.repeatEvery == 0 ? i / 2 : i;
      names.push_back("p." + std::to_string(id) + std::string(static_cast<size_t>(id % 40), 'x'));
      if (i == c.n / 2) names.back() = std::string(70000, 'L');
    }
    for (int i = 0; i < c.n; i++) {
      pending.push_back(
          {names[static_cast<size_t>(i)], static_cast<double>(i), i % 2 ? SpecimenGauge : SpecimenCounter});
    }
    Sample one = NewSample(1, ts::Ts{1}), all = NewSample(1, ts::Ts{1});
    if (c.reserve != 0) all.Points.reserve(c.reserve);
    for (const auto& p : pending) one.Add(p.name, p.value, p.kind);
    all.Points.SetAll(pending);
    ASSERT_EQ(all.Points.size(), one.Points.size()) << c.n;
    for (size_t i = 0; i < one.Points.size(); i++) {
      const auto& a = all.Points.flat()[i];
      const auto& b = one.Points.flat()[i];
      EXPECT_EQ(a.Name(), b.Name()) << c.n << " #" << i;
      EXPECT_EQ(a.Value, b.Value) << c.n << " #" << i;
      EXPECT_EQ(a.Type, b.Type) << c.n << " #" << i;
    }
    for (const auto& name : names) EXPECT_TRUE(all.Points.contains(name)) << c.n;
  }
}

}  // namespace
}  // namespace zr::core::telemetry
