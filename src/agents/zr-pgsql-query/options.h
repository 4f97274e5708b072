#pragma once
// The PostgreSQL agent made out of the shared driver: its names, its option template, and the 21
// options of the decoder and the digester with the settings they become.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/pgsql/settings.h"
#include "config/config.h"
#include "config/table.h"
#include "config/values.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "platform/flag/flag.h"

namespace zr::agents::zr_pgsql_query {

inline constexpr const char* kVersion = "1.8.429";

// The agent's option template: name, version, default files, environment prefix.
config::Template AgentTemplate();

// Collapsing columns strips them from SELECT, UPDATE and INSERT alike.
inline constexpr int64_t kCollapseColumns = core::digest::SqlDigestFlags::strip_select_columns |
                                            core::digest::SqlDigestFlags::strip_update_columns |
                                            core::digest::SqlDigestFlags::strip_insert_columns;

// The option values, set from the table's defaults. A choice's words and its default word are
// its type, so they stay here; a word carries the digester flag bits it turns on.
struct EntryOptions {
  using F = core::digest::SqlDigestFlags;

  EntryOptions();

  uint64_t max_prep_stmts;
  uint64_t max_execute_payload;
  platform::flag::Duration rtime_warn;
  platform::flag::Duration slow_query_time;
  config::StringChoose strip_select_columns = config::NewStringChooseMap(
      {{"false", 0}, {"always", F::strip_select_columns}, {"on-truncate", F::strip_select_columns_ontruncate}},
      "false");
  config::StringChoose strip_update_columns = config::NewStringChooseMap(
      {{"false", 0}, {"always", F::strip_update_columns}, {"on-truncate", F::strip_update_columns_ontruncate}},
      "false");
  config::StringChoose strip_insert_columns =
      config::NewStringChooseMap({{"false", 0}, {"always", F::strip_insert_columns}}, "false");
  config::StringChoose strip_case =
      config::NewStringChooseMap({{"false", 0}, {"always", F::strip_case_always}}, "false");
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  bool send_sql_bytes;
  config::StringChoose digest_tags = config::NewStringChooseMap({{"no", 0},
                                                                 {"name", F::digest_tag_names},
                                                                 {"value", F::digest_tag_values},
                                                                 {"both", F::digest_tag_names | F::digest_tag_values}},
                                                                "no");
  config::StringChoose collapse_select_tables = config::NewStringChooseMap(
      {{"false", 0}, {"always", F::strip_select_tables_always}, {"on-truncate", F::strip_select_tables_ontruncate}},
      "false");
  std::string collapse_tables_regexp_select;
  config::StringChoose collapse_where_conditions = config::NewStringChooseMap(
      {{"false", 0}, {"always", F::strip_where_always}, {"on-truncate", F::strip_where_ontruncate}}, "false");
  std::string collapse_where_cond_regexp;
  config::StringSlice digest_flag_triggers;
  config::StringChoose trigger_flags =
      config::NewStringChooseMap({{"collapse-columns", kCollapseColumns},
                                  {"collapse-tables", F::strip_select_tables_always},
                                  {"both", kCollapseColumns | F::strip_select_tables_always}},
                                 "collapse-columns");
};

// The decoder's and the digester's option table over e, in registration order.
std::vector<config::Option> EntryOptionTable(EntryOptions& e);

// Registers the table: six hidden names and the 21 options in their order.
void RegisterEntryOptions(config::Config& cfg, EntryOptions& e);

// The digester flag word of the current words; 0x8000 added when hex in object names is off.
uint32_t FlagWord(const EntryOptions& e, bool digestHexInObjectNames);

// Sets the digester's regular expressions and triggers in s in order; the first refused expression
// gives its FATAL text ("Invalid <option> regexp %q : %v").
std::optional<std::string> ApplyDigesterExpressions(const EntryOptions& e, core::digest::Settings& s);

// The whole option step of the entry point: names, template, registration, the driver's
// configuration step, then the digester's expressions; returns the decoder's settings.
proto::pgsql::DecoderSettings configInit();

}  // namespace zr::agents::zr_pgsql_query
