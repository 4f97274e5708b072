// The simple query protocol and the responses both protocols share.
#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include "agents/proto/pgsql/digestx.h"
#include "agents/proto/pgsql/handlers.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/queryid.h"
#include "agents/proto/pgsql/sensitive/sensitive.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/pgsql/text.h"
#include "core/ident/ident.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

using namespace std::string_view_literals;
using platform::wire::Cursor;

namespace {

uint64_t idOf(std::string_view digest) { return queryIdOf(digest); }

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$'; }

// The statement name after PREPARE, EXECUTE or DEALLOCATE, from the comment-free text.
std::string sqlStatementName(std::string text, std::string_view verb) {
  const size_t n = removeComments(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  std::string_view c(text.data(), n);
  if (c.size() <= verb.size() + 1 || c.substr(0, verb.size()) != verb || c[verb.size()] != ' ') return {};
  std::string_view rest = c.substr(verb.size() + 1);
  rest = rest.substr(0, rest.find(' '));
  if (!rest.empty() && rest.front() == '`') rest.remove_prefix(1);
  size_t len = 0;
  while (len < rest.size() && isNameChar(rest[len])) ++len;
  return std::string(rest.substr(0, len));
}

bool isStatementCommand(PostgreSQLMsgType c) { return c == 'Q' || c == 'P' || c == 'E' || c == 'F'; }

// What the answer's row count comes from.
enum class TagKind : uint8_t {
  kOther,
  kInsert,      // "INSERT oid rows"
  kRowsSecond,  // "UPDATE rows", "DELETE rows", "MOVE rows", "FETCH rows", "MERGE rows"
  kCopy,        // "COPY [rows]"
  kSelect,      // "SELECT [rows]"
};

// The first word of a CommandComplete tag lower-cased, its next two words as sent and the number
// of words, cut in one pass without allocation. Words are split at bytes up to 0x20.
struct CommandTag {
  std::string_view verb;
  std::string_view w1, w2;
  size_t count = 0;
  TagKind kind = TagKind::kOther;
  char lowered[32];
  std::string longVerb;  // a first word too long for lowered
};

// Up to seven bytes as one little-endian word with the length in its top byte, for a switch on
// the verb.
constexpr uint64_t packVerb(std::string_view v) {
  uint64_t k = uint64_t(v.size()) << 56;
  for (size_t i = 0; i < v.size(); ++i) k |= uint64_t(uint8_t(v[i])) << (8 * i);
  return k;
}

TagKind tagKind(uint64_t packed) {
  switch (packed) {
    case packVerb("insert"): return TagKind::kInsert;
    case packVerb("update"):
    case packVerb("delete"):
    case packVerb("move"):
    case packVerb("fetch"):
    case packVerb("merge"): return TagKind::kRowsSecond;
    case packVerb("copy"): return TagKind::kCopy;
    case packVerb("select"): return TagKind::kSelect;
    default: return TagKind::kOther;
  }
}

// A tag starting with a word of one to seven bytes (the usual "SELECT 1", "INSERT 0 1",
// "BEGIN"): the word is found and lower-cased eight bytes at a time. False for any other tag.
bool shortVerb(const char* p, size_t n, CommandTag& t, size_t& len) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    constexpr uint64_t k01 = 0x0101010101010101, k80 = 0x8080808080808080;
    uint64_t x = 0;
    if (n >= 8) {
      std::memcpy(&x, p, 8);
    } else {
      for (size_t i = 0; i < n; ++i) x |= uint64_t(uint8_t(p[i])) << (8 * i);
    }
    // The lowest set bit marks the first byte up to 0x20 (the bytes past the tag read as 0).
    const uint64_t blank = (x - 0x21 * k01) & ~x & k80;
    if (blank == 0) return false;
    len = size_t(std::countr_zero(blank)) / 8;
    if (len == 0) return false;
    x &= (uint64_t(1) << (8 * len)) - 1;
    // Bytes 'A' to 'Z' (none at or above 0x80) gain 0x20.
    const uint64_t low = x & ~k80;
    const uint64_t upper = (low + (0x80 - 'A') * k01) & ~(low + (0x80 - 'Z' - 1) * k01) & ~x & k80;
    const uint64_t lowered = x | upper >> 2;
    std::memcpy(t.lowered, &lowered, sizeof lowered);
    t.verb = std::string_view(t.lowered, len);
    t.kind = tagKind(lowered | uint64_t(len) << 56);
    return true;
  }
}

void cutCommandTag(std::string_view s, CommandTag& t) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  if (!shortVerb(p, n, t, i)) {
    while (i < n && (unsigned char)p[i] <= 0x20) ++i;
    if (i == n) return;
    const size_t b = i;
    while (i < n && (unsigned char)p[i] > 0x20) ++i;
    const size_t len = i - b;
    if (len > sizeof t.lowered) t.longVerb.resize(len);
    char* out = len > sizeof t.lowered ? t.longVerb.data() : t.lowered;
    uint64_t packed = uint64_t(len) << 56;
    for (size_t k = 0; k < len; ++k) {
      const char ch = p[b + k];
      out[k] = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
      if (k < 7) packed |= uint64_t(uint8_t(out[k])) << (8 * k);
    }
    t.verb = std::string_view(out, len);
    t.kind = len <= 7 ? tagKind(packed) : TagKind::kOther;
  }
  t.count = 1;
  for (;;) {
    while (i < n && (unsigned char)p[i] <= 0x20) ++i;
    if (i == n) return;
    const size_t wb = i;
    while (i < n && (unsigned char)p[i] > 0x20) ++i;
    if (t.count == 1) {
      t.w1 = std::string_view(p + wb, i - wb);
    } else if (t.count == 2) {
      t.w2 = std::string_view(p + wb, i - wb);
    }
    ++t.count;
  }
}

// A count of more than 19 digits, or one that is not a number.
[[gnu::noinline]] bool parseLongRows(std::string_view w, uint64_t& v) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && p == w.data() + w.size() && !w.empty();
}

inline bool parseRows(std::string_view w, uint64_t& v) {
  // Counts of up to 19 digits cannot overflow: read inline.
  if (!w.empty() && w.size() <= 19) {
    uint64_t x = 0;
    size_t i = 0;
    for (; i < w.size(); ++i) {
      const unsigned d = unsigned((unsigned char)w[i]) - '0';
      if (d > 9) break;
      x = x * 10 + d;
    }
    if (i == w.size()) {
      v = x;
      return true;
    }
  }
  return parseLongRows(w, v);
}

// Why a tag's count did not parse: the tag ended first (no word), or the word is not a count.
[[gnu::cold, gnu::noinline]] std::string rowsError(const std::string_view* w) {
  if (w == nullptr) return "EOF";
  uint64_t v = 0;
  const std::errc ec = std::from_chars(w->data(), w->data() + w->size(), v).ec;
  return "strconv.ParseUint: parsing \"" + std::string(*w) +
         "\": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

}  // namespace

void applyStatementText(QueryEvent& e, bool captureText) {
  if (!captureText) {
    e.assignText({});
    e.textEmptyReason = FixedText::kSamplingDisabled;
  } else if (!e.rawText().empty() && sensitive::QueryTextMayContainSensitiveData(e.rawText())) {
    e.assignText({});
    e.textEmptyReason = FixedText::kSensitiveData;
  }
}

void request_Query(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view text;
  if (!c.CStr(text)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  if (!c.AtEnd()) {
    setCorrupted(s, p, "extra data");
    return;
  }
  s.prepStmts.deletePortal("");
  s.prepStmts.deleteStmt("");
  auto e = s.newEvent();
  e->assignText(text);
  StatementDigest d = digestStatementText(s.decoder->digester, text, s.decoder->StatementDigestFlags());

  const std::string& verb = d.verb;
  // The SQL statements that name a prepared statement; everything else is a plain query.
  const bool prepare = verb == "prepare"sv, execute = !prepare && verb == "execute"sv,
             deallocate = !prepare && !execute && verb == "deallocate"sv;
  e->action = prepare      ? FixedText::kPrepare
              : execute    ? FixedText::kExecute
              : deallocate ? FixedText::kClose
                           : FixedText::kQuery;
  e->verb = verb;
  e->setDigest(d.digest);
  e->setTags(std::move(d.tags));
  e->truncated = d.truncated;

  std::string name;
  std::string stmtVerb;
  if (prepare || execute || deallocate) {
    name = sqlStatementName(e->rawText(), verb);
    if (execute || (deallocate && name != "all"sv)) {
      if (StmtPtr st = s.prepStmts.getStmt(name)) {
        e->query = st->QueryId;
        e->share(st);
        stmtVerb = st->Verb;
      }
    }
  }
  applyStatementText(*e, s.decoder->settings.captureQueryText);
  if (e->query == 0) e->query = idOf(d.digest);
  PG_DEBUGF("{%s} Query verb=[%s] prepStmtVerb=[%s] prepStmtName=[%s] digest=[%s]", s.origin, verb, stmtVerb, name,
            e->Digest());
  s.addStatementCommand('Q', request_Query_ErrorCallback, request_Query_SuccessCallback, std::move(e), std::move(name),
                        std::move(stmtVerb));
}

bool request_Query_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                 std::string_view message) {
  runningCommand* h = s.head();
  if (h == nullptr)
    return setCorrupted(s, {}, "lost sync: no pending, expected FMSG_Query/FMSG_Parse/FMSG_Execute/FMSG_FunctionCall");
  queryState* q = h->query();
  if (!isStatementCommand(h->command) || q == nullptr || !q->evt) {
    return setCorrupted(s, {},
                        "lost sync: expected FMSG_Query/FMSG_Parse/FMSG_Execute/FMSG_FunctionCall and got " +
                            std::string(msgName(h->command)));
  }
  QueryEvent& e = *q->evt;
  PG_DEBUGF("{%s} Query error callback: [%x] failed, with code=[%s] severity=[%s] message=[%s]", s.origin, e.query,
            code, severity, message);
  if (severity.empty() || severity == kSeverityEOF) {
    s.sendEvent(false);
    return false;
  }
  if (severity == "ERROR"sv || severity == "FATAL"sv || severity == "PANIC"sv) {
    size_t b = 0, n = code.size();
    while (b < n && (unsigned char)code[b] <= 0x20) ++b;
    while (n > b && (unsigned char)code[n - 1] <= 0x20) --n;
    if (n > b) {
      if (!e.errors.empty()) e.errors += '_';
      e.errors.append(code.substr(b, n - b));
    }
    return true;
  }
  if (severity == "WARNING"sv) ++e.warnings;
  return true;
}

void request_Query_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag) {
  runningCommand* h = s.head();
  if (h == nullptr) {
    setCorrupted(s, {}, "lost sync: no pending, expected FMSG_Query/FMSG_Execute");
    return;
  }
  queryState* q = h->query();
  if ((h->command != 'Q' && h->command != 'E') || q == nullptr || !q->evt) {
    setCorrupted(s, {}, "lost sync: expected FMSG_Query/FMSG_Execute and got " + std::string(msgName(h->command)));
    return;
  }
  QueryEvent& e = *q->evt;
  CommandTag words;
  cutCommandTag(tag, words);
  const std::string_view tagVerb = words.verb;
  uint64_t rows = 0;
  bool ok = true;
  const std::string_view* failed = nullptr;  // the word that is not a count, if any
  switch (words.kind) {
    case TagKind::kInsert:
      if (words.count < 3) {
        ok = false;
      } else if (!parseRows(words.w2, rows)) {
        ok = false;
        failed = &words.w2;
      }
      break;
    case TagKind::kRowsSecond:
      if (words.count >= 2 && !parseRows(words.w1, rows)) {
        ok = false;
        failed = &words.w1;
      }
      break;
    case TagKind::kCopy:
    case TagKind::kSelect:
      if (words.count == 1) {
        rows = q->manualAffectedRows;
      } else {
        const bool copy = words.kind == TagKind::kCopy;
        const uint32_t floor = copy ? 8200 : 9000;
        if (s.serverVersion < floor) {
          PG_DEBUGF(copy ? "{%s} upgrading server_version to 8.2.0" : "{%s} upgrading server_version to 9.0.0",
                    s.origin);
          s.serverVersion = floor;
        }
        if (!parseRows(words.w1, rows)) {
          ok = false;
          failed = &words.w1;
        }
      }
      break;
    case TagKind::kOther: break;
  }
  if (!ok) [[unlikely]] {
    setCorrupted(s, {},
                 "invalid SuccessCallback err " + rowsError(failed) + " [version=" + std::to_string(s.serverVersion) +
                     " slen=" + std::to_string(words.count) + " status=" + std::string(tag) + "]");
    return;
  }
  e.affectedRows += rows;
  if (e.verb == "prepare"sv || e.verb == "execute"sv || e.verb == "deallocate"sv) {
    q->prepStmtVerb = tagVerb;
    const std::string& name = q->prepStmtName;
    if (!name.empty()) {
      if (e.verb == "prepare"sv) {
        StmtPtr known = s.prepStmts.getStmt(name);
        if (!known || known->QueryId != e.query) {
          auto st = std::make_shared<prepStmtInfo>();
          st->QueryId = e.query;
          st->Verb = tagVerb;
          st->Tags = e.Tags();
          st->Digest = e.Digest();
          st->DigestTrunc = e.truncated;
          st->Name = name;
          s.prepStmts.addStmt(name, std::move(st));
        }
      } else if (e.verb == "deallocate"sv) {
        if (name == "all"sv) {
          s.prepStmts.clear();
        } else {
          s.prepStmts.deleteStmt(name);
        }
      }
    }
  } else if (e.verb.empty() || e.verb == "unknown"sv) {
    e.verb = tagVerb;
  }
  PG_DEBUGF("{%s} Query success digest=[%s] rowcount=%d (total=%d)", s.origin, e.Digest(), rows, e.affectedRows);
}

void request_FunctionCall(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint32_t oid = 0;
  if (!c.Be32(oid)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  auto e = s.newEvent();
  std::string digest = "function oid " + std::to_string(oid);
  e->query = core::ident::IDFromString(digest);
  e->setDigest(std::move(digest));
  e->action = FixedText::kQuery;
  e->verb = "function";
  CommandPtr cmd = s.newCommand('F', request_FunctionCall_ErrorCallback, request_FunctionCall_SuccessCallback);
  cmd->setQuery().evt = std::move(e);
  s.addPending(std::move(cmd));
}

bool request_FunctionCall_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                        std::string_view message) {
  return request_Query_ErrorCallback(s, code, severity, message);
}

void request_FunctionCall_SuccessCallback(PostgreSQLConnectionState& s, std::string_view) {
  setCorrupted(s, {}, "lost sync");
}

void response_FunctionCallResponse(PostgreSQLConnectionState& s, Payload) {
  runningCommand* h = s.head();
  if (h == nullptr) {
    setCorrupted(s, {}, "lost sync: no pending, expected FMSG_FunctionCall");
  } else if (h->command != 'F') {
    setCorrupted(s, {}, "lost sync: expected FMSG_FunctionCall and got " + std::string(msgName(h->command)));
  }
}

void response_CommandComplete(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view tag;
  if (!c.CStr(tag)) {
    setCorrupted(s, p, "EOM");
    return;
  }
  if (!c.AtEnd()) {
    setCorrupted(s, p,
                 "extra data: expected len " + std::to_string(tag.size() + 1) + ", got " + std::to_string(p.size()));
    return;
  }
  runningCommand* h = s.head();
  if (h != nullptr && (h->command == 'Q' || h->command == 'E') && h->completionCallback != nullptr) {
    PG_DEBUGF("{%s} CommandComplete tag %s", s.origin, tag);
    h->completionCallback(s, tag);
  } else {
    PG_DEBUGF("{%s} CommandComplete tag %s BUT NO HANDLER DEFINED", s.origin, tag);
  }
}

void response_ReadyForQuery(PostgreSQLConnectionState& s, Payload) {
  s.ssl = SSL_PLAIN;
  if (s.pending.empty()) {
    PG_DEBUGF("{%s} ReadyForQuery: not in query context", s.origin);
    return;
  }
  if (s.pending.readyForQueryCount() == 0) {
    // Extended commands whose Sync was not seen: those older than the last request run are done.
    const size_t before = s.pending.size();
    s.sendOlderEvents(s.onRequestFinishTs);
    PG_DEBUGF("{%s} ReadyForQuery: sent %d pending query evts (extended protocol)", s.origin,
              before - s.pending.size());
    return;
  }
  // This ReadyForQuery answers the oldest Sync, Query, FunctionCall or startup packet; the extended
  // commands queued before it are finished.
  const size_t before = s.pending.size();
  bool extended = false;
  while (!s.pending.empty()) {
    const PostgreSQLMsgType c = s.pending.front()->command;
    if (c == 'Q' || c == 'F') {
      s.sendEvent(true);
      PG_DEBUGF("{%s} ReadyForQuery: sent query evt", s.origin);
      break;
    }
    if (c == kSyncMarker || c == kStartupFamily) {
      extended = extended || c == kSyncMarker;
      s.noteCompletion();
      s.removeFirstPending();
      break;
    }
    extended = true;
    if (s.pending.front()->query() != nullptr) {
      s.sendEvent(true);
    } else {
      s.removeFirstPending();
    }
  }
  if (extended) {
    PG_DEBUGF("{%s} ReadyForQuery: sent %d pending query evts (extended protocol)", s.origin,
              before - s.pending.size());
  }
}

void response_EmptyQueryResponse(PostgreSQLConnectionState& s, Payload) {
  runningCommand* h = s.head();
  if (h != nullptr && h->command == 'E' && h->completionCallback != nullptr) {
    PG_DEBUGF("{%s} EmptyQueryResponse notag", s.origin);
    h->completionCallback(s, "");
  } else {
    PG_DEBUGF("{%s} EmptyQueryResponse ignored!!!", s.origin);
  }
}

void response_RowDescription(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint16_t cnt = 0;
  // Each field takes at least 20 bytes: an empty name, then table OID, column number, type OID,
  // type size, type modifier and format code (18 bytes).
  if (!c.Be16(cnt) || cnt > 1600 || c.Remaining() < 20 * size_t(cnt)) {
    setCorrupted(s, p, "lost sync (cntFields)");
    return;
  }
  constexpr size_t kFieldAttributes = 18;
  bool ok = true;
  std::string names;
  for (size_t i = 0; i < cnt; ++i) {
    std::string_view name;
    if (!c.CStr(name) || !c.Skip(kFieldAttributes)) {
      ok = false;
      break;
    }
    if (logx::DebugOn()) {
      if (!names.empty()) names += ' ';
      names.append(name);
    }
  }
  PG_DEBUGF("{%s} RESULT FIELDS=[%s]", s.origin, names);
  if (!ok || !c.AtEnd()) setCorrupted(s, p, "lost sync (rowdata)");
}

void response_DataRow(PostgreSQLConnectionState& s, Payload) {
  runningCommand* h = s.head();
  if (h != nullptr && (h->command == 'Q' || h->command == 'E'))
    if (queryState* q = h->query()) ++q->manualAffectedRows;
}

void response_CopyData(PostgreSQLConnectionState& s, Payload p) { response_DataRow(s, p); }

void request_CopyDone(PostgreSQLConnectionState& s, Payload) { PG_DEBUGF("{%s} ignored", s.origin); }

void request_Flush(PostgreSQLConnectionState& s, Payload) { PG_DEBUGF("{%s} ignored", s.origin); }

void response_NotificationResponse(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint32_t pid = 0;
  std::string_view channel;
  if (!c.Be32(pid) || !c.CStr(channel) || channel.empty()) {
    setCorrupted(s, p, "lost sync (channel)");
    return;
  }
  std::string_view note;
  if (!c.CStr(note) || !c.AtEnd()) {
    setCorrupted(s, p, "lost sync (notification)");
    return;
  }
  std::string listen = "listen " + std::string(channel);
  StatementDigest d =
      digestFixed(s.decoder->digester, std::span<uint8_t>(reinterpret_cast<uint8_t*>(listen.data()), listen.size()));
  auto e = s.newEvent();
  e->query = idOf(d.digest);
  e->action = FixedText::kExecute;
  e->verb = d.verb;
  e->setDigest(d.digest);
  e->affectedRows = 1;
  e->flags = kFlagCursorOp;
  s.sendQueryEventOneshot(e);
}

}  // namespace zr::agents::proto::pgsql
