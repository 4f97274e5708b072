#pragma once
// Statement texts that may carry a password are never kept: role and user statements that set a
// password, password options (servers, user mappings), and connection strings with a password
// (subscriptions, dblink calls, or any other string constant).
#include <string_view>

namespace zr::agents::proto::pgsql::sensitive {

// True when text, read as the server reads it (comments are blanks, keywords in any case, quoted
// names, string constants in every quoting form, the text of string constants read again as
// statements), may hold a password:
//   - CREATE or ALTER followed by ROLE, USER or GROUP, and the word PASSWORD anywhere;
//   - a name holding "password" followed by a string constant (PASSWORD 'x', OPTIONS (password 'x'));
//   - a string constant holding a connection-string password ("password=x" or
//     "scheme://user:x@host").
// Backslashes in plain string constants are read both ways (standard_conforming_strings on and
// off). Only a text that holds "password" in any case, or a URL and an "@", is read further, so
// most statements cost one quick search. The digest is not consulted: literals and collapsed
// clauses could hide any part.
bool QueryTextMayContainSensitiveData(std::string_view text);

}  // namespace zr::agents::proto::pgsql::sensitive
