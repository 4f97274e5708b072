/*
 * Turns the PostgreSQL agent's options into its decoder settings. EntryOptionTable binds each
 * option name to a field of an EntryOptions, and both the constructor and RegisterEntryOptions
 * work from that one table. The agent reaches everything through configInit: it names the agent,
 * installs the template, registers the table, runs the driver's configuration step, and then reads
 * the filled fields. From them it builds one digester flag word and hands the regular expressions
 * to the digester settings, where a refused one is reported through log::Fatalf.
 */
#include "agents/zr-pgsql-query/options.h"

#include "agents/dbagent/settings.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/snifferagent/snifferagent.h"
#include "core/digest/flags.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"

#ifndef ZR_BUILD_VERSION
#define ZR_BUILD_VERSION "unknown build"
#endif

namespace zr::agents::zr_pgsql_query {

config::Template AgentTemplate() {
  config::Template t;
  t.Name = "zr-pgsql-query";
  t.Version = kVersion;
  t.Synopsis = "Zorvane's PostgreSQL query monitoring agent";
  t.ConfigFile = "/etc/zorvane/zr-pgsql-query.conf,/etc/zorvane/global.conf";
  t.EnvPrefix = "ZR";
  t.BuildVersion = ZR_BUILD_VERSION;
  return t;
}

// Resets every field through the same table that registration uses, so each default is written
// once, in its row.
EntryOptions::EntryOptions() { config::Reset(EntryOptionTable(*this)); }

// Rows without Default, such as the column-strip and collapse choices, rely on the default word
// the field was built with in EntryOptions.
std::vector<config::Option> EntryOptionTable(EntryOptions& e) {
  using config::Row;
  return {
      Row(&e.max_prep_stmts, "max-prep-stmts", "Maximum number of prepared statements to keep track of per connection")
          .Default(500),
      Row(&e.max_execute_payload, "max-execute-payload", "Maximum size of an executed prepared statement to sample")
          .Default(4096),
      Row(&e.rtime_warn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug")
          .Default(std::chrono::hours(1)),
      Row(&e.slow_query_time, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this value will be updated "
          "to Postgres' log_min_duration_statement (when greater than zero) once a connection is established")
          .Default(std::chrono::seconds(1)),
      Row(&e.strip_select_columns, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]"),
      Row(&e.strip_update_columns, "strip-update-columns", "When digesting, strip columns from UPDATE [SET..WHERE]"),
      Row(&e.strip_insert_columns, "strip-insert-columns", "When digesting, strip columns from INSERT"),
      Row(&e.strip_case, "strip-case", "When digesting, remove CASE..END content"),
      Row(&e.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp")
          .Default("")
          .Hidden(),
      Row(&e.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp")
          .Default("")
          .Hidden(),
      Row(&e.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp")
          .Default("")
          .Hidden(),
      Row(&e.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp")
          .Default("")
          .Hidden(),
      Row(&e.digest_protect_regexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp")
          .Default(""),
      Row(&e.send_sql_bytes, "send-sql-bytes", "Send host.queries.**.sql_bytes debugging metric")
          .Default(false)
          .Hidden(),
      Row(&e.digest_tags, "digest-tags", "Whether to digest tag components").Hidden(),
      Row(&e.collapse_select_tables, "collapse-select-tables",
          "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]"),
      Row(&e.collapse_tables_regexp_select, "collapse-tables-regexp-select",
          "When digesting, collapse tables from SELECT when query matches regexp")
          .Default(""),
      Row(&e.collapse_where_conditions, "collapse-where-conditions",
          "When digesting, collapse the conditions referenced in the WHERE clause of statements"),
      Row(&e.collapse_where_cond_regexp, "collapse-where-cond-regexp",
          "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp")
          .Default(""),
      Row(&e.digest_flag_triggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the "
          "flags specified by the --trigger-flags option.")
          .Default({}),
      Row(&e.trigger_flags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched."),
  };
}

void RegisterEntryOptions(config::Config& cfg, EntryOptions& e) { config::Register(cfg, EntryOptionTable(e)); }

// Each choice field's Int() is the flag bits of its current word, 0 for "false" or "no", so OR-ing
// them gives the combined word; digest-tags=both alone yields the name and value tag bits
// together. trigger_flags stays out because it only applies to matched triggers.
uint32_t FlagWord(const EntryOptions& e, bool digestHexInObjectNames) {
  int64_t w = e.strip_select_columns.Int() | e.strip_update_columns.Int() | e.strip_insert_columns.Int() |
              e.digest_tags.Int() | e.collapse_select_tables.Int() | e.collapse_where_conditions.Int() |
              e.strip_case.Int();
  // With digesting of hex in object names off, spare_hex is added on top of whatever the choices
  // set.
  if (!digestHexInObjectNames) w |= core::digest::SqlDigestFlags::spare_hex;
  return static_cast<uint32_t>(w);
}

std::optional<std::string> ApplyDigesterExpressions(const EntryOptions& e, core::digest::Settings& s) {
  // Builds the fatal text from the option's name, the expression quoted by %q and the error's
  // text.
  auto refused = [](const char* option, const std::string& expr, const Error& err) {
    return platform::gofmt::Sprintf("Invalid %s regexp %q : %v", option, expr, err.Text());
  };
  // The general column-strip expression is applied even when empty, unlike every expression below,
  // and it is checked first, so its refusal wins over any other.
  if (auto st = s.SetColumnStripRegexp(e.strip_columns_regexp); !st) {
    return refused("strip-columns-regexp", e.strip_columns_regexp, st.error());
  }
  // The order of this table decides which refusal is reported among the per-verb expressions:
  // insert, then select, then update. A bad update and a bad insert expression therefore report
  // the insert one.
  const struct {
    const char* option;
    const std::string* expr;
    const char* verb;
  } verbs[] = {{"strip-columns-regexp-insert", &e.strip_columns_regexp_insert, "insert"},
               {"strip-columns-regexp-select", &e.strip_columns_regexp_select, "select"},
               {"strip-columns-regexp-update", &e.strip_columns_regexp_update, "update"}};
  for (const auto& v : verbs) {
    if (v.expr->empty()) continue;
    // The verb goes in as a one-element list, tying the expression to that statement kind.
    if (auto st = s.SetColumnStripRegexp(*v.expr, {v.verb}); !st) {
      return refused(v.option, *v.expr, st.error());
    }
  }
  if (!e.digest_protect_regexp.empty()) {
    if (auto st = s.SetPreserveLiteralRegexp(e.digest_protect_regexp); !st) {
      return refused("digest-protect-regexp", e.digest_protect_regexp, st.error());
    }
  }
  if (!e.collapse_tables_regexp_select.empty()) {
    if (auto st = s.SetTablesStripRegexp(e.collapse_tables_regexp_select); !st) {
      return refused("collapse-tables-regexp-select", e.collapse_tables_regexp_select, st.error());
    }
  }
  if (!e.collapse_where_cond_regexp.empty()) {
    if (auto st = s.SetWhereClauseStripRegexp(e.collapse_where_cond_regexp); !st) {
      return refused("collapse-where-cond-regexp", e.collapse_where_cond_regexp, st.error());
    }
  }
  // Triggers are set only when at least one is listed; they apply the bits of the trigger-flags
  // word, by default the three column-strip bits of kCollapseColumns.
  if (!e.digest_flag_triggers.Values().empty()) {
    s.SetDigestFlagTriggers(static_cast<core::digest::SqlDigestFlags>(e.trigger_flags.Int()),
                            e.digest_flag_triggers.Values());
  }
  return std::nullopt;
}

proto::pgsql::DecoderSettings configInit() {
  // The shared dbagent names are set first, so they are in place for every step that follows.
  dbagent::MetricsAgentName = "zr-pgsql-metrics";
  dbagent::AgentMetricName = "zr_pgsql_query";
  dbagent::DbType = "pgsql";
  config::Config& cfg = snifferagent::Cfg();
  cfg = AgentTemplate();
  // Static because the registered rows hold the addresses of e's fields, and the configuration
  // goes on using them after this function returns.
  static EntryOptions e;
  snifferagent::ReportIncomplete = true;
  cfg.Init();
  // Registration comes after Init and before the driver's ConfigInit, so the agent's own options
  // are known when that step runs.
  RegisterEntryOptions(cfg, e);
  snifferagent::ConfigInit();
  proto::pgsql::DecoderSettings decoder;
  // Query text is captured when sampling is on or a query log is set; either one alone is enough.
  decoder.captureQueryText = !snifferagent::Opts().disable_sampling || !dbagent::QueryLog.empty();
  // Clamped to the 32-bit field: a value of 5000000000 becomes 4294967295 rather than wrapping.
  decoder.maxPrepStmts = static_cast<uint32_t>(std::min<uint64_t>(e.max_prep_stmts, UINT32_MAX));
  decoder.maxExecutePayload = e.max_execute_payload;
  decoder.slowQueryTime = e.slow_query_time;
  dbagent::SendSqlBytes = e.send_sql_bytes;
  decoder.queryDigestFlags = FlagWord(e, dbagent::DigestHexInObjectNames);
  decoder.tagWithConnIDLevel = snifferagent::TagWithConnIDLevel;
  // The digester settings start from the driver's shared options, and this agent's expressions are
  // added on top of them.
  core::digest::Settings digest = snifferagent::DigestSettingsFromOptions(snifferagent::Opts());
  // A refused expression is reported as fatal with the text ApplyDigesterExpressions built.
  if (auto fatal = ApplyDigesterExpressions(e, digest)) log::Fatalf("%s", *fatal);
  // Held as a shared const object, so everything built from these settings shares one unchanging
  // copy.
  decoder.digest = std::make_shared<const core::digest::Settings>(std::move(digest));
  return decoder;
}

}  // namespace zr::agents::zr_pgsql_query
