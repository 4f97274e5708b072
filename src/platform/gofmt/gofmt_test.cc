/*
 * Checks the Sprintf, Sprint and Sprintln family against expected text, mostly through one
 * parameterized table. Each Case holds the call as text, a lambda that makes the call, and the
 * wanted output. The C macro builds a Case from a single expression, so a failure names the exact
 * call. The local types show which hooks the formatter uses: a String() member, an Error() member,
 * a free String overload for a scoped enum, and a plain enum with no hook. Separate tests cover
 * bad-verb messages, very large byte buffers, the Append variants and char or byte arrays.
 */
#include "platform/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zr::platform::gofmt {
namespace {

using namespace std::chrono_literals;

// Has a String() member, which the expected text shows %v and %q use: Point{1, 2} renders as (1,2)
// and quotes as "(1,2)".
struct Point {
  int x = 0;
  int y = 0;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Has only an Error() member. %v prints its text, and a bad verb such as %t still shows that text
// after the type name.
struct Failure {
  std::string Error() const { return "disk full"; }
};

enum class Level : int { kLow = 1, kHigh = 2 };
// A free String overload for the scoped enum, used by %v and %s. %d and a bad verb print the
// underlying number instead, 2 or 1.
std::string String(Level l) { return l == Level::kLow ? "low" : "high"; }

// An unscoped enum with no String overload, so %v falls back to its number, 7.
enum Plain { kPlainA = 7 };

struct Case {
  const char* what;
  std::function<std::string()> run;
  std::string want;
};

class Table : public ::testing::TestWithParam<Case> {};

// Runs each row's lambda and compares the result with want. The row's call text is shown only when
// they differ.
TEST_P(Table, Renders) { EXPECT_EQ(GetParam().run(), GetParam().want) << GetParam().what; }

// #__VA_ARGS__ turns the whole call into the row's text. The same tokens become the body of a
// captureless lambda, so a row is evaluated only when its test runs.
#define C(want, ...)                               \
  Case {                                           \
#__VA_ARGS__, [] { return __VA_ARGS__; }, want \
  }

// Sprint adds a space between operands only when neither is a string, so Sprint(1, 2, "a", 3, "b")
// gives 1 2a3b. Map keys come out sorted, numerically for int keys even in an unordered_map. Byte
// vectors print as numbers under %v but as text or hex under %s, %x and %q.
const Case kCommon[] = {
    C("hi 3 true", Sprintf("%s %d %t", "hi", 3, true)),
    C("[    5] [5    ] [00005] [+5] [-0005]", Sprintf("[%5d] [%-5d] [%05d] [%+d] [%05d]", 5, 5, 5, 5, -5)),
    C("[ab        ] [        ab]", Sprintf("[%-10s] [%10s]", "ab", std::string("ab"))),
    C("3.14 3.142 [   3.142] 3.141590", Sprintf("%.2f %.3f [%8.3f] %f", 3.14159, 3.14159, 3.14159, 3.14159)),
    C("ff FF 0xff -ff", Sprintf("%x %X %#x %x", 255, 255, 255, -255)),
    C("x 'x' \"x\"", Sprintf("%c %q %q", 'x', 'x', "x")),
    C("100%", Sprintf("%d%%", 100)),
    C("1e+06 1e+21 123456.7 1.234567e+06 +Inf -Inf NaN 0.0001 1e-05 -0",
      Sprintf("%v %v %v %v %v %v %v %v %v %v", 1e6, 1e21, 123456.7, 1234567.0, std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), std::nan(""), 0.0001, 0.00001, -0.0)),
    C("0.1 3.4028235e+38", Sprintf("%v %v", 0.1f, std::numeric_limits<float>::max())),
    C("1.234560e+03 1.23e+03 1234.56 1.2346E+03", Sprintf("%e %.3g %g %.4E", 1234.56, 1234.56, 1234.56, 1234.56)),
    C("%!d(string=hi)", Sprintf("%d", "hi")),
    C("%!d(MISSING) %!v(MISSING)", Sprintf("%d %v")),
    C("1%!(EXTRA int=3, string=x)", Sprintf("%d", 1, 3, "x")),
    C("%!(NOVERB)", Sprintf("%")),
    C("%!z(int=5) %!s(bool=true) %!d(<nil>)", Sprintf("%z %s %d", 5, true, nullptr)),
    C("<nil> <nil> <nil> <nil>", Sprintf("%v %v %v %v", nullptr, std::shared_ptr<Point>(),
                                         static_cast<const Point*>(nullptr), std::optional<int>())),
    C("disk full x y", Sprintf("%v %s %v", zr::Error("disk full"), zr::Error("x"), std::optional<std::string>("y"))),
    C("(1,2) [(1,2) (3,4)] disk full \"(1,2)\"",
      Sprintf("%v %v %v %q", Point{1, 2}, std::vector<Point>{{1, 2}, {3, 4}}, Failure{}, Point{1, 2})),
    C("low high 2 7", Sprintf("%v %s %d %v", Level::kLow, Level::kHigh, Level::kHigh, kPlainA)),
    C("[1 2 3] [a b] [] [[1] [2 3]]",
      Sprintf("%v %v %v %v", std::vector<int>{1, 2, 3}, std::array<std::string, 2>{"a", "b"}, std::vector<double>{},
              std::vector<std::vector<int>>{{1}, {2, 3}})),
    C("[\"a\" \"b\"] [  1   2]", Sprintf("%q %3d", std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2})),
    C("map[a:1 b:2] map[1:x 2:y 10:z]", Sprintf("%v %v", std::map<std::string, int>{{"b", 2}, {"a", 1}},
                                                std::unordered_map<int, std::string>{{10, "z"}, {2, "y"}, {1, "x"}})),
    C("[104 105] hi 6869 \"hi\" 68 69",
      Sprintf("%v %s %x %q % x", std::vector<uint8_t>{'h', 'i'},
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2), std::vector<uint8_t>{'h', 'i'},
              std::array<uint8_t, 2>{'h', 'i'}, std::vector<uint8_t>{'h', 'i'})),
    C("&[1 2] &map[a:1]", Sprintf("%v %v", std::make_shared<std::vector<int>>(std::vector<int>{1, 2}),
                                  std::make_shared<std::map<std::string, int>>(std::map<std::string, int>{{"a", 1}}))),
    C("1.5s 2m0s 1h2m3.5s 350ms 1µs 0s 1500000000 -1.5s",
      Sprintf("%v %v %v %v %v %v %d %s", 1500ms, 2min, 1h + 2min + 3500ms, 350ms, 1us, 0s, Duration(1500ms), -1500ms)),
    C("[1s 2ms] map[a:1m0s]",
      Sprintf("%v %v", std::vector<Duration>{1s, 2ms}, std::map<std::string, Duration>{{"a", 1min}})),
    C("[    ab] [ab    ] [000ab] [abc]", Sprintf("[%6s] [%-6s] [%05s] [%.3s]", "ab", "ab", "ab", "abcdef")),
    C("[  héllo] [hé]", Sprintf("[%7s] [%.2s]", "héllo", "héllo")),
    C("2 1 %!d(BADINDEX)", Sprintf("%[2]d %[1]d %[3]d", 1, 2)),
    C("[   42] [3.14]", Sprintf("[%*d] [%.*f]", 5, 42, 2, 3.14159)),
    C("int string []int map[string]int time.Duration",
      Sprintf("%T %T %T %T %T", 1, "s", std::vector<int>{}, std::map<std::string, int>{}, 1s)),
    C("U+0041 'A' 0b101 017 0o17 1010", Sprintf("%U %q %#b %#o %O %b", 'A', 65, 5, 15, 15, 10)),
    C("  +1.50 -001.50 +Inf  NaN",
      Sprintf("%+7.2f %07.2f %+v %4v", 1.5, -1.5, std::numeric_limits<double>::infinity(), std::nan(""))),
    C("hi 3 true", Sprint("hi", " ", 3, " ", true)),
    C("1 2a3b", Sprint(1, 2, "a", 3, "b")),
    C("a1 2 [1 2] <nil>", Sprint("a", 1, 2, std::vector<int>{1, 2}, nullptr)),
    C("a 1 2 b\n", Sprintln("a", 1, 2, "b")),
    C("\n", Sprintln()),
    C("", Sprint()),
};

INSTANTIATE_TEST_SUITE_P(Common, Table, ::testing::ValuesIn(kCommon));

// Bad verbs render as %!verb(type=value), naming local types as gofmt.Point and so on. Inside a
// container the check applies to each element, and %w on an error prints just its text.
TEST(BadVerb, NamesTheType) {
  EXPECT_EQ(Sprintf("%d", Point{1, 2}), "%!d(gofmt.Point=(1,2))");
  EXPECT_EQ(Sprintf("%t", Failure{}), "%!t(gofmt.Failure=disk full)");
  EXPECT_EQ(Sprintf("%t", Level::kLow), "%!t(gofmt.Level=1)");
  EXPECT_EQ(Sprintf("%s", std::vector<int>{1}), "[%!s(int=1)]");
  EXPECT_EQ(Sprintf("%s", static_cast<const int*>(nullptr)), "%!s(*int=<nil>)");
  EXPECT_EQ(Sprintf("%w", zr::Error("wrapped")), "wrapped");
}

// 3,000,000 bytes of 0xab must come out as 6,000,000 hex characters, all a or b, so no length cap
// may cut the output short.
TEST(Bytes, LargeBuffersPrintWhole) {
  const std::vector<uint8_t> big(3'000'000, 0xab);
  const std::string hex = Sprintf("%x", big);
  ASSERT_EQ(hex.size(), 6'000'000u);
  EXPECT_EQ(hex.find_first_not_of("ab"), std::string::npos);
}

// Append adds no space between " " and 1.5 because one of them is a string, giving x=5 1.5.
// Appendln always separates its operands, so "" and "end" add " end" and a newline.
TEST(Appendf, AppendsToBuffer) {
  std::string buf = "x=";
  Appendf(buf, "%d", 5);
  Append(buf, " ", 1.5);
  Appendln(buf, "", "end");
  EXPECT_EQ(buf, "x=5 1.5 end\n");
}

// A char array without a NUL prints all four elements. A char16_t array prints its code units,
// including the terminating zero. std::byte prints as a number, or as two hex digits each under
// %x, and a null const char* prints <nil>.
TEST(Char, ArraysStopAtTheirEnd) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Sprintf("%s", buf), "abcd");
  const char16_t wide[] = u"ab";
  EXPECT_EQ(Sprintf("%v", wide), "[97 98 0]");
  EXPECT_EQ(Sprintf("%v %x", std::byte{7}, std::array<std::byte, 2>{std::byte{1}, std::byte{255}}), "7 01ff");
  const char* null_text = nullptr;
  EXPECT_EQ(Sprintf("%v", null_text), "<nil>");
}

}  // namespace
}  // namespace zr::platform::gofmt
