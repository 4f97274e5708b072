#pragma once
// Bound parameter values written as SQL literals, by format code and type OID, for the rebuilt
// text of an executed prepared statement.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zr::agents::proto::pgsql {

// The text of a value that cannot be decoded (spelled with escapes: "??'" is a trigraph).
inline constexpr const char* kUnknownValue = "'?\?\?'";

// The value as an SQL literal: text format (0) is quoted as is; binary format (1) is decoded by
// type OID; undecodable values become '???' (with one warning per OID for the process).
std::string fmtPostgres(std::span<const uint8_t> value, uint8_t fmtCode, int32_t oid, uint64_t queryId);

// Appends text quoted with q. Characters outside printable ASCII, q and backslash are escaped;
// when anything was escaped the literal gets the E prefix of a PostgreSQL escape string.
std::string& appendQuotedWith(std::string& out, std::string_view text, char q);

// Appends one character, escaped when needed; returns whether it was escaped.
bool appendEscapedRune(std::string& out, char32_t r, char q);

// Returns kUnknownValue and warns once per OID (values of some date/number types with their bytes).
std::string logDecodingProblem(std::span<const uint8_t> value, int32_t oid, uint64_t queryId);

// Forgets the OIDs already warned about (tests).
void resetReportedOids();

}  // namespace zr::agents::proto::pgsql
