/*
 * Tests comment tag extraction by running skipDashStarComment on copies of comment text, with '='
 * between name and value and ' ' between pairs. Scan returns the tags and can also hand back the
 * CommentScan and gather the kept comment text. The lists come from the fixture's Settings, so the
 * list steps build on one another.
 */
#include "core/digest/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/settings.h"
#include "core/digest/testing_settings.h"

namespace zr::core::digest {
namespace {

using Tags = std::vector<Tag>;

class CommentTags : public fixtures::SettingsTest {
 protected:
  // text is taken by value because the scan rewrites its bytes. Without a comments target, a
  // throwaway string is used.
  Tags Scan(std::string text, SqlDigestFlags flags = 0, CommentScan* cs = nullptr, std::string* comments = nullptr,
            bool nested = false) {
    Tags tags;
    std::string c;
    const CommentScan got =
        skipDashStarComment(*s.tagLists, reinterpret_cast<uint8_t*>(text.data()), static_cast<int64_t>(text.size()),
                            tags, '=', ' ', flags, comments ? *comments : c, nested);
    if (cs != nullptr) *cs = got;
    return tags;
  }
};

// "=1 a=2" stops at once, and "a=1 =x b=2" stops after a. "a=b=c" keeps "b=c" as one value, which
// becomes "b_c". In the long case the comma leaves "billing_", the brackets drop from
// "User=Jane.Doe", and "x=" is skipped because its value is empty. Repeated tags are both kept.
TEST_F(CommentTags, Extraction) {
  struct Case {
    std::string comment;
    Tags want;
  } cases[] = {
      {"/**/", {}},
      {"/* */", {}},
      {"/*ab*/", {}},
      {"/* a=1", {}},
      {"/* a=1 b=2*/", {{"a", "1"}, {"b", "2"}}},
      {"/* a=1 b=2 */", {{"a", "1"}, {"b", "2"}}},
      {"/* a=1 =x b=2 */", {{"a", "1"}}},
      {"/*=1 a=2 */", {}},
      {"/* a==1 b=2 */", {{"b", "2"}}},
      {"/* x-app=1 */", {{"app", "1"}}},
      {"/* a=b=c */", {{"a", "b_c"}}},
      {"/* [app=x] */", {{"app", "x"}}},
      {"/* a=1 a=1 */", {{"a", "1"}, {"a", "1"}}},
      {"/* app=billing, [User=Jane.Doe] x=  y=1 */", {{"app", "billing_"}, {"user", "jane_doe"}, {"y", "1"}}},
      {"/* A=Web-01 */", {{"a", "web_01"}}},
      {"/* k=  */", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(Scan(c.comment), c.want);
  }
}

TEST_F(CommentTags, LengthAndBlank) {
  struct Case {
    std::string text;
    int64_t length;
    bool blank;
  } cases[] = {
      {"/**/x", 4, false},  {"/* */  x", 7, true}, {"/*ab*/\n\tx", 8, true},
      {"/* a=1", 6, false}, {"/*/ x", 5, false},   {"/* /* */ x */ y", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CommentScan cs{};
    Scan(c.text, 0, &cs);
    EXPECT_EQ(cs.length, c.length);
    EXPECT_EQ(cs.blankFollows, c.blank);
  }
}

// The outer comment is 23 bytes plus one blank, 24, and the inner b=2 is read as a tag. The second
// text has no outer close, so all 10 bytes go.
TEST_F(CommentTags, NestedComments) {
  CommentScan cs{};
  EXPECT_EQ(Scan("/* a=1 /* b=2 */ c=3 */ x", 0, &cs, nullptr, true), (Tags{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(cs.length, 24);
  Scan("/* /* */ x", 0, &cs, nullptr, true);
  EXPECT_EQ(cs.length, 10);  // unclosed
}

// Lists compare exact text against the normalised name, so the deny entry "App" blocks neither
// "app=2" nor "App=3". When both lists are emptied, every name is admitted.
TEST_F(CommentTags, AllowAndDenyLists) {
  s.tagLists->SetDenylisted({"uuid", "App"});
  EXPECT_EQ(Scan("/* uuid=1 app=2 App=3 */"), (Tags{{"app", "2"}, {"app", "3"}}));
  s.tagLists->SetAllowlisted({"app"});
  EXPECT_EQ(Scan("/* uuid=1 app=2 user=3 */"), (Tags{{"app", "2"}}));
  s.tagLists->SetAllowlisted({});
  s.tagLists->SetDenylisted({});
  EXPECT_EQ(Scan("/* uuid=1 app=2 */"), (Tags{{"uuid", "1"}, {"app", "2"}}));
  s.tagLists->AddDenylisted("app");
  EXPECT_EQ(Scan("/* uuid=1 app=2 */"), (Tags{{"uuid", "1"}}));
}

// Each flag covers one side only. "Order1234" is cut as a value but only lower-cased as a value
// under name digesting.
TEST_F(CommentTags, AggressiveMode) {
  const SqlDigestFlags both = SqlDigestFlags::digest_tag_names | SqlDigestFlags::digest_tag_values;
  EXPECT_EQ(Scan("/* id=user_42 h=cafe a=add b=adds c=beef user1=x */", both),
            (Tags{{"id", "user_"}, {"a", "add"}, {"b", "adds"}, {"user_", "x"}}));
  EXPECT_EQ(Scan("/* n=Order1234 */", SqlDigestFlags::digest_tag_values), (Tags{{"n", "order_"}}));
  EXPECT_EQ(Scan("/* n=Order1234 */", SqlDigestFlags::digest_tag_names), (Tags{{"n", "order1234"}}));
}

TEST_F(CommentTags, KeepComments) {
  std::string comments;
  Scan("/* a=1 */", SqlDigestFlags::keep_comments, nullptr, &comments);
  Scan("/*b*/", SqlDigestFlags::keep_comments, nullptr, &comments);
  Scan("/**/", SqlDigestFlags::keep_comments, nullptr, &comments);
  Scan("/* open", SqlDigestFlags::keep_comments, nullptr, &comments);
  EXPECT_EQ(comments, "/*  a=1 b  open ");
}

// Only the returned prefix of the rewritten copy is checked.
TEST(DigestValue, Modes) {
  struct Case {
    std::string in;
    bool aggressive;
    std::string want;
  } cases[] = {
      {"a__b", false, "a__b"},
      {"-x-", false, "x_"},
      {"Web-01", false, "web_01"},
      {"..", false, ""},
      {"user_42", true, "user_"},
      {"Order1234", true, "order_"},
      {"cart_abcdef", true, "cart_"},
      {"web-01", true, "web_"},
      {"caf", true, "caf"},
      {"cafe", true, ""},
      {"fade", true, ""},
      {"abc123", true, ""},
      {"42abc", true, ""},
      {"-x", true, ""},
      {"add", true, "add"},
      {"adds", true, "adds"},
      {"beef", true, ""},
      {"x_", true, "x_"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.in);
    const int64_t n =
        digestValue(reinterpret_cast<uint8_t*>(c.in.data()), static_cast<int64_t>(c.in.size()), c.aggressive);
    EXPECT_EQ(c.in.substr(0, static_cast<size_t>(n)), c.want);
  }
}

}  // namespace
}  // namespace zr::core::digest
