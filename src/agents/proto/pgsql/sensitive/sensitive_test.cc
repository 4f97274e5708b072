#include "agents/proto/pgsql/sensitive/sensitive.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::agents::proto::pgsql::sensitive {
namespace {

// Each case: a statement text and whether it is withheld.
struct Case {
  const char* text;
  bool want;
};

void Check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(QueryTextMayContainSensitiveData(c.text), c.want) << c.text;
}

// Each tail after leads of 0 to 40 bytes of fill: the tail's marks cross every block boundary.
// The text lies alone in a buffer of its own length, so ASan sees any read beyond it.
void CheckAfterLeads(std::span<const std::pair<std::string_view, bool>> tails, std::string_view fill) {
  for (const auto& [tail, want] : tails) {
    for (size_t lead = 0; lead <= 40; ++lead) {
      std::string text;
      for (size_t k = 0; k < lead; ++k) text += fill[k % fill.size()];
      text += tail;
      std::vector<char> exact(text.begin(), text.end());
      EXPECT_EQ(QueryTextMayContainSensitiveData(std::string_view(exact.data(), exact.size())), want) << text;
    }
  }
}

TEST(Sensitive, RoleStatements) {
  Check({
      {"CREATE USER bob PASSWORD 'x'", true},
      {"create role bob with login password 'x'", true},
      {"ALTER ROLE bob PASSWORD 'x'", true},
      {"ALTER USER bob WITH ENCRYPTED PASSWORD 'SCRAM-SHA-256$4096:abc'", true},
      {"CREATE GROUP g PASSWORD 'x'", true},
      {"ALTER ROLE bob PASSWORD NULL", true},
      {"  /* app=x */ CREATE\n\tUSER bob PASSWORD 'x'", true},
      {"CREATE/**/USER bob PASSWORD 'x'", true},
      {"ALTER/**/ROLE victim PASSWORD 'x'", true},
      {"ALTER ROLE victim/*x*/PASSWORD 'x'", true},
      {"alter--x\nrole victim password 'x'", true},
      {"CREATE /* nested /* */ still */ ROLE r PASSWORD 'x'", true},
      {"BEGIN; ALTER USER bob PASSWORD 'x'; COMMIT", true},
      {"ALTER USER bob\"x\" PASSWORD 'y'", true},
      {"ALTER ROLE bob PASSWORD E'x'", true},
      {"ALTER ROLE bob PASSWORD $p$x$p$", true},
  });
}

TEST(Sensitive, ReadAsTheServerReadsIt) {
  Check({
      {"SELECT '--'; ALTER/**/USER bob PASSWORD 'y'", true},
      {"SELECT $$/*$$; ALTER/**/ROLE r PASSWORD 'y'", true},
      {"SELECT \"/*\"; ALTER/**/ROLE r PASSWORD 'y'", true},
      {"/* ' */ ALTER/**/ROLE r PASSWORD 'y'", true},
      // Backslashes as the server reads them with standard_conforming_strings off.
      {"SELECT 'a\\' /* ', ALTER/**/ROLE r PASSWORD 'y' -- '", true},
      // Statements inside string constants.
      {"DO $x$ BEGIN EXECUTE 'ALTER/**/ROLE r PASSWORD ''secret'''; END $x$", true},
      {"DO $$BEGIN PERFORM dblink_connect('password=secret'); END$$", true},
  });
}

TEST(Sensitive, PasswordOptions) {
  Check({
      {"CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'b', password 'x')", true},
      {"CREATE USER MAPPING FOR PUBLIC SERVER s OPTIONS (\"password\" 'secret')", true},
      {"ALTER USER MAPPING FOR bob SERVER s OPTIONS (ADD password 'secret')", true},
      {"CREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'h', password 'secret')", true},
      {"ALTER SERVER s OPTIONS (SET password/**/'secret')", true},
  });
}

TEST(Sensitive, ConnectionStrings) {
  Check({
      {"CREATE SUBSCRIPTION s CONNECTION 'host=h dbname=d user=u password=secret' PUBLICATION p", true},
      {"ALTER SUBSCRIPTION s CONNECTION 'host=h password = secret'", true},
      {"SELECT dblink_connect('c', 'dbname=d password=secret')", true},
      {"SELECT * FROM dblink('host=h password=secret', 'SELECT 1') AS t(a int)", true},
      {"SELECT dblink_exec('postgresql://u:secret@h/d', 'DELETE FROM t')", true},
      {"SELECT dblink_connect('postgres://u:se/c?r#et@h:5432/d')", true},
      {"SELECT dblink_connect('host=h sslpassword=secret')", true},
      {"SELECT dblink_connect('host=h PASSWORD=secret')", true},
      {"SELECT dblink_connect(E'host=h password\\075secret')", true},
      {"SELECT dblink_connect(E'host=h password\\x3dsecret')", true},
      {"SELECT dblink_connect(U&'host=h password\\003Dsecret')", true},
      {"SELECT dblink_connect(U&'host=h password!003Dsecret' UESCAPE '!')", true},
      {"SELECT dblink_connect('host=h password'\n  '=secret')", true},
  });
}

TEST(Sensitive, NothingSecret) {
  Check({
      {"CREATE USER bob", false},
      {"ALTER ROLE bob SET search_path = x", false},
      {"SELECT password FROM accounts", false},
      {"UPDATE users SET password = 'x'", false},
      {"SELECT * FROM users WHERE password = $1", false},
      {"CREATE TABLE users (password text)", false},
      {"SET password_encryption = 'scram-sha-256'", false},
      {"ALTER ROLES", false},
      {"SELECT dblink_connect('c', 'host=h dbname=d')", false},
      {"CREATE SUBSCRIPTION s CONNECTION 'host=h dbname=d' PUBLICATION p", false},
      {"SELECT dblink('postgresql://u@h/d', 'SELECT 1')", false},
      {"SELECT * FROM t WHERE email = 'a@b.c' AND url = 'https://h/x'", false},
      {"", false},
  });
}

// The quick search for "password" and for a URL's "@" reads the text in blocks: the marks must be
// found at every position, also in the last bytes, and nothing past the text may be read (the
// text lies alone in a buffer of its own length, so ASan sees any read beyond it).
TEST(Sensitive, MarksFoundAtEveryPosition) {
  const std::pair<std::string_view, bool> kTails[] = {
      {"ALTER ROLE r PASSWORD 'x'", true},
      {"alter role r pAsSwOrD 'x'", true},
      {"SELECT dblink_connect('postgresql://u:s@h/d')", true},
      {"SELECT dblink_connect('host=h password=s')", true},
      {"SELECT 'pppp', 'PPPP', 'passwor', '@', 'h://'", false},
      {"ALTER ROLE r PASSWOR", false},
      {"ALTER ROLE r", false},
  };
  // Blanks and near misses before the mark move it across every block boundary.
  constexpr std::string_view kFill = "p P @ pa PASS passwor @:/ ";
  CheckAfterLeads(kTails, kFill);
}

// A text with no "p" before an "a" and no "@" is ruled out by one pass over it: a mark that only
// the last bytes of an otherwise clean text hold, or one that spans two blocks, must still be
// found, at every length around the block size.
TEST(Sensitive, MarksAfterACleanLead) {
  const std::pair<std::string_view, bool> kTails[] = {
      {"ALTER ROLE r PASSWORD 'x'", true},
      {"alter role r pAsSwOrD 'x'", true},
      {"'postgresql://u:s@h'", true},
      {"'x://u:s@", true},  // the "@" is the text's last byte
      {"'x://u:s@' ", true},
      {"'host=h password=s'", true},
      {"ALTER ROLE r PA", false},
      {"ALTER ROLE r p", false},
      {"ALTER ROLE r", false},
      {"", false},
  };
  constexpr std::string_view kFill = "x y z SELECT 1, ";
  CheckAfterLeads(kTails, kFill);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql::sensitive
