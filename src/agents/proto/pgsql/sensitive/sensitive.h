#pragma once
// Statement texts that may carry a password are never kept: role and user statements that set a
// password (CREATE/ALTER ROLE or USER, CREATE GROUP, user mappings) are withheld.
#include <string_view>

namespace zr::agents::proto::pgsql::sensitive {

// True when text, lower-cased with its comments removed (and, to be safe, also with them kept),
// holds CREATE or ALTER followed by ROLE or USER (or CREATE GROUP) and the word PASSWORD appears
// anywhere. The digest is not consulted: literals and collapsed clauses could hide either part.
bool QueryTextMayContainSensitiveData(std::string_view text);

}  // namespace zr::agents::proto::pgsql::sensitive
