/*
 * Turns a digest flag word into readable text and checks and stores the tag-delimiters option
 * value. String walks a fixed table of bit and name pairs, and Set pads what it accepts.
 */
#include "core/digest/flags.h"

#include <array>
#include <utility>

#include "core/digest/unicode.h"

namespace zr::core::digest {

std::string SqlDigestFlags::String() const {
  // Output follows this table's order, not bit order, so 0x12 prints "mysql | ansi_quotes"; bits
  // missing here, such as keep_comments, never print.
  static constexpr std::array<std::pair<uint32_t, std::string_view>, 14> kNames = {{
      {mssql, "mssql"},
      {mysql, "mysql"},
      {pgsql, "pgsql"},
      {ansi_quotes, "ansi_quotes"},
      {strip_select_columns, "strip_select_columns"},
      {strip_select_columns_ontruncate, "strip_select_columns_ontruncate"},
      {strip_insert_columns, "strip_insert_columns"},
      {strip_update_columns, "strip_update_columns"},
      {strip_update_columns_ontruncate, "strip_update_columns_ontruncate"},
      {strip_select_tables_always, "strip_select_tables_always"},
      {strip_select_tables_ontruncate, "strip_select_tables_ontruncate"},
      {strip_case_always, "strip_case_always"},
      {truncate_multi_stmt, "truncate_multi_stmt"},
      {spare_hex, "spare_hex"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((value & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

Status delimitersFlag::Set(std::string_view value) {
  if (value.size() > 2) return Err("too many delimiters provided");
  std::string v(value);
  // Padding counts characters, not bytes: "" becomes two blanks and ";" becomes "; ".
  for (size_t n = RuneCount(value); n < 2; ++n) v += ' ';
  value_ = std::move(v);
  return {};
}

}  // namespace zr::core::digest
