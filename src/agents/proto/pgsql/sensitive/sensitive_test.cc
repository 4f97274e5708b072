#include "agents/proto/pgsql/sensitive/sensitive.h"

#include <gtest/gtest.h>

namespace zr::agents::proto::pgsql::sensitive {
namespace {

TEST(Sensitive, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"CREATE USER bob PASSWORD 'x'", true},
      {"create role bob with login password 'x'", true},
      {"ALTER ROLE bob PASSWORD 'x'", true},
      {"ALTER USER bob WITH ENCRYPTED PASSWORD 'SCRAM-SHA-256$4096:abc'", true},
      {"CREATE GROUP g PASSWORD 'x'", true},
      {"  /* app=x */ CREATE\n\tUSER bob PASSWORD 'x'", true},
      {"CREATE/**/USER bob PASSWORD 'x'", true},
      {"CREATE /* nested /* */ still */ ROLE r PASSWORD 'x'", true},
      {"BEGIN; ALTER USER bob PASSWORD 'x'; COMMIT", true},
      {"CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'b', password 'x')", true},
      {"ALTER USER bob\"x\" PASSWORD 'y'", true},
      {"CREATE USER bob", false},
      {"ALTER ROLE bob SET search_path = x", false},
      {"SELECT password FROM accounts", false},
      {"UPDATE users SET password = 'x'", false},
      {"CREATE TABLE users (password text)", false},
      {"ALTER ROLES", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryTextMayContainSensitiveData(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zr::agents::proto::pgsql::sensitive
