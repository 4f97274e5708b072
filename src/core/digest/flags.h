#pragma once
// The digester's per-statement option word and the option value type of the tag delimiters.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/flag/flag.h"

namespace zr::core::digest {

// Bit set chosen by the caller for every statement. Bits the digester does not know are ignored.
struct SqlDigestFlags {
  static constexpr uint32_t mysql = 0x2;
  static constexpr uint32_t pgsql = 0x4;
  static constexpr uint32_t mssql = 0x8;
  static constexpr uint32_t ansi_quotes = 0x10;
  static constexpr uint32_t strip_select_columns = 0x20;
  static constexpr uint32_t strip_select_columns_ontruncate = 0x40;
  static constexpr uint32_t strip_update_columns = 0x80;
  static constexpr uint32_t strip_update_columns_ontruncate = 0x100;
  static constexpr uint32_t strip_insert_columns = 0x200;
  static constexpr uint32_t digest_tag_names = 0x400;
  static constexpr uint32_t digest_tag_values = 0x800;
  static constexpr uint32_t keep_comments = 0x1000;
  static constexpr uint32_t null_as_literal = 0x2000;
  static constexpr uint32_t fold_dollar_params = 0x4000;
  static constexpr uint32_t spare_hex = 0x8000;
  static constexpr uint32_t no_length_limits = 0x10000;
  static constexpr uint32_t truncate_multi_stmt = 0x20000;
  static constexpr uint32_t strip_select_tables_always = 0x40000;
  static constexpr uint32_t strip_select_tables_ontruncate = 0x80000;
  static constexpr uint32_t strip_where_always = 0x100000;
  static constexpr uint32_t strip_where_ontruncate = 0x200000;
  static constexpr uint32_t strip_case_always = 0x400000;

  uint32_t value = 0;

  constexpr SqlDigestFlags() = default;
  constexpr SqlDigestFlags(uint32_t v) : value(v) {}  // NOLINT: a flag word is a number
  constexpr operator uint32_t() const { return value; }
  constexpr bool Has(uint32_t bits) const { return (value & bits) != 0; }

  // The names of the set bits among the fourteen printable ones, joined with " | ".
  std::string String() const;
};

// Option value of `tag-delimiters`: byte 0 separates a tag's name from its value, byte 1 one pair
// from the next.
class delimitersFlag final : public platform::flag::Value {
 public:
  // Refuses a value longer than two bytes; otherwise stores it padded with blanks to two
  // characters (a two-byte character gets one blank after it).
  Status Set(std::string_view value) override;
  std::string String() const override { return value_; }
  const std::string& Value() const { return value_; }

 private:
  std::string value_ = "= ";
};

}  // namespace zr::core::digest
