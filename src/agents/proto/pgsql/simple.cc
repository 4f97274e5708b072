// The simple query protocol and the responses both protocols share.
#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agents/proto/pgsql/commandtag.h"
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

// Why a tag's count did not parse: the tag ended first (no word), or the word is not a count.
[[gnu::cold]] std::string rowsError(const TagReading& r) {
  if (r.fault == TagFault::kMissing) return "EOF";
  uint64_t v = 0;
  const std::errc ec = std::from_chars(r.badWord.data(), r.badWord.data() + r.badWord.size(), v).ec;
  return "strconv.ParseUint: parsing \"" + std::string(r.badWord) +
         "\": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

// The success callback's own name, for the debug line of its losses.
constexpr const char* kSuccessCallback = "request_Query_SuccessCallback";

[[gnu::cold, gnu::noinline]] void tagFault(PostgreSQLConnectionState& s, std::string_view tag, const TagReading& r) {
  setCorrupted(s, {},
               "invalid SuccessCallback err " + rowsError(r) + " [version=" + std::to_string(s.serverVersion) +
                   " slen=" + std::to_string(r.words) + " status=" + std::string(tag) + "]",
               kSuccessCallback);
}

// The answer is not for the command at the head of the queue.
[[gnu::cold, gnu::noinline]] void successLostSync(PostgreSQLConnectionState& s, const runningCommand* h) {
  if (h == nullptr) {
    setCorrupted(s, {}, "lost sync: no pending, expected FMSG_Query/FMSG_Execute", kSuccessCallback);
  } else {
    setCorrupted(s, {}, "lost sync: expected FMSG_Query/FMSG_Execute and got " + std::string(msgName(h->command)),
                 kSuccessCallback);
  }
}

// The verb of a statement that names a prepared one, or of one whose text did not tell it: the
// tag's verb is kept, and the statement book follows PREPARE and DEALLOCATE.
[[gnu::noinline]] void verbFromTag(PostgreSQLConnectionState& s, queryState& q, QueryEvent& e,
                                   std::string_view tagVerb) {
  if (e.verb == "prepare"sv || e.verb == "execute"sv || e.verb == "deallocate"sv) {
    q.prepStmtVerb = tagVerb;
    const std::string& name = q.prepStmtName;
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
}

// What the tag says, put into the command's event.
[[gnu::always_inline]] inline void applyTag(PostgreSQLConnectionState& s, queryState& q, QueryEvent& e,
                                            std::string_view tag, const TagReading& r) {
  uint64_t rows = r.rows;
  if (r.kind == TagKind::kCopy || r.kind == TagKind::kSelect) {
    if (r.words == 1) {
      rows = q.manualAffectedRows;
    } else {
      const bool copy = r.kind == TagKind::kCopy;
      const uint32_t floor = copy ? 8200 : 9000;
      if (s.serverVersion < floor) {
        PG_DEBUGF(copy ? "{%s} upgrading server_version to 8.2.0" : "{%s} upgrading server_version to 9.0.0", s.origin);
        s.serverVersion = floor;
      }
    }
  }
  if (r.fault != TagFault::kNone) [[unlikely]] {
    tagFault(s, tag, r);
    return;
  }
  e.affectedRows += rows;
  // Only verbs of 0, 7 or 10 bytes ("", "prepare", "execute", "unknown", "deallocate") take the tag's.
  const size_t vn = e.verb.size();
  if (vn == 0 || vn == 7 || vn == 10) [[unlikely]]
    verbFromTag(s, q, e, r.verb);
  PG_DEBUGF("{%s} Query success digest=[%s] rowcount=%d (total=%d)", s.origin, e.Digest(), rows, e.affectedRows);
}

// A tag of another form than the usual ones.
[[gnu::noinline]] void applyGeneralTag(PostgreSQLConnectionState& s, queryState& q, QueryEvent& e,
                                       std::string_view tag) {
  TagVerbBuffer buf;
  TagReading r;
  readCommandTag(tag, r, buf);
  applyTag(s, q, e, tag, r);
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

namespace {

// The rest of a simple query that names a prepared statement (PREPARE, EXECUTE or DEALLOCATE): an
// execution takes the statement's identifier, digest and verb, and the command keeps the name.
[[gnu::noinline]] void queueNamingQuery(PostgreSQLConnectionState& s, EventPtr e, std::string_view verb, bool execute,
                                        bool deallocate, std::string_view digest) {
  std::string name = sqlStatementName(e->rawText(), verb);
  std::string stmtVerb;
  if (execute || (deallocate && name != "all"sv)) {
    if (StmtPtr st = s.prepStmts.getStmt(name)) {
      e->query = st->QueryId;
      e->share(st);
      stmtVerb = st->Verb;
    }
  }
  applyStatementText(*e, s.decoder->settings.captureQueryText);
  if (e->query == 0) e->query = idOf(digest);
  PG_DEBUGF("{%s} Query verb=[%s] prepStmtVerb=[%s] prepStmtName=[%s] digest=[%s]", s.origin, verb, stmtVerb, name,
            e->Digest());
  s.addStatementCommand('Q', request_Query_ErrorCallback, request_Query_SuccessCallback, std::move(e), std::move(name),
                        std::move(stmtVerb));
}

}  // namespace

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
  s.prepStmts.deleteUnnamed();
  auto e = s.newEvent();
  e->assignText(text);
  // The digest is written over a copy of the text in the record's own digest buffer, unless the
  // text is longer than the record keeps.
  const uint32_t flags = s.decoder->StatementDigestFlags();
  const bool inRecord = text.size() <= kEventKeptBytes;
  StatementDigest d = inRecord ? digestStatement(s.decoder->digester, e->digestBuffer(text), flags)
                               : digestStatementText(s.decoder->digester, text, flags);
  if (inRecord) {
    e->keepDigest(d.digest);
  } else {
    e->setDigest(d.digest);
  }

  const std::string& verb = d.verb;
  // The SQL statements that name a prepared statement; everything else is a plain query.
  const bool prepare = verb == "prepare"sv, execute = !prepare && verb == "execute"sv,
             deallocate = !prepare && !execute && verb == "deallocate"sv;
  e->action = prepare      ? FixedText::kPrepare
              : execute    ? FixedText::kExecute
              : deallocate ? FixedText::kClose
                           : FixedText::kQuery;
  copyInto(e->verb, verb);
  e->setTags(std::move(d.tags));
  e->truncated = d.truncated;

  if (prepare || execute || deallocate) [[unlikely]] {
    queueNamingQuery(s, std::move(e), verb, execute, deallocate, d.digest);
    return;
  }
  applyStatementText(*e, s.decoder->settings.captureQueryText);
  e->query = idOf(d.digest);
  PG_DEBUGF("{%s} Query verb=[%s] prepStmtVerb=[%s] prepStmtName=[%s] digest=[%s]", s.origin, verb, std::string_view(),
            std::string_view(), e->Digest());
  // A record's names are empty when it is handed out: nothing to move in.
  CommandPtr cmd = s.newCommand('Q', request_Query_ErrorCallback, request_Query_SuccessCallback);
  cmd->setQuery().evt = std::move(e);
  s.addPending(std::move(cmd));
}

bool request_Query_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                 std::string_view message) {
  runningCommand* h = s.head();
  if (h == nullptr)
    return setCorrupted(s, {}, "lost sync: no pending, expected FMSG_Query/FMSG_Parse/FMSG_Execute/FMSG_FunctionCall");
  queryState* q = h->query();
  if (q != nullptr && q->deferred) s.makeDeferredEvent(*q);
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
  queryState* q = h != nullptr ? h->query() : nullptr;
  if (q == nullptr || (h->command != 'Q' && h->command != 'E') || !q->evt) [[unlikely]] {
    successLostSync(s, h);
    return;
  }
  QueryEvent& e = *q->evt;
  TagReading r;
  if (!readCommandTagQuick(tag, r)) [[unlikely]] {
    applyGeneralTag(s, *q, e, tag);
    return;
  }
  applyTag(s, *q, e, tag, r);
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

namespace {

constexpr uint64_t kOnes64 = 0x0101010101010101, kHighs64 = 0x8080808080808080;
bool hasZeroByte(uint64_t v) { return ((v - kOnes64) & ~v & kHighs64) != 0; }
bool hasZeroByte(uint32_t v) { return ((v - uint32_t(kOnes64)) & ~v & uint32_t(kHighs64)) != 0; }

// The usual body, a tag of 1 to 16 bytes and its NUL as the last byte with none before it, read by
// two overlapping loads instead of a search. False for any other body.
bool shortTag(Payload p, std::string_view& tag) {
  const size_t n = p.size();
  if (n < 2 || n > 17 || p[n - 1] != 0) return false;
  const size_t len = n - 1;
  const uint8_t* d = p.data();
  if (len >= 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, d, 8);
    std::memcpy(&b, d + len - 8, 8);
    if (hasZeroByte(a) || hasZeroByte(b)) return false;
  } else if (len >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, d, 4);
    std::memcpy(&b, d + len - 4, 4);
    if (hasZeroByte(a) || hasZeroByte(b)) return false;
  } else {
    for (size_t i = 0; i < len; ++i)
      if (d[i] == 0) return false;
  }
  tag = std::string_view(reinterpret_cast<const char*>(d), len);
  return true;
}

// A body of another form than shortTag takes: its tag, or false once the stream is marked
// corrupted (in the handler's name).
[[gnu::noinline]] bool generalTag(PostgreSQLConnectionState& s, Payload p, std::string_view& tag) {
  constexpr const char* kHandler = "response_CommandComplete";
  Cursor c(p);
  if (!c.CStr(tag)) {
    setCorrupted(s, p, "EOM", kHandler);
    return false;
  }
  if (!c.AtEnd()) {
    setCorrupted(s, p,
                 "extra data: expected len " + std::to_string(tag.size() + 1) + ", got " + std::to_string(p.size()),
                 kHandler);
    return false;
  }
  return true;
}

// The tag to the callback of the command at the head, with the debug lines.
[[gnu::cold, gnu::noinline]] void completeCommandLogged(PostgreSQLConnectionState& s, std::string_view tag) {
  runningCommand* h = s.head();
  if (h != nullptr && (h->command == 'Q' || h->command == 'E') && h->completionCallback != nullptr) {
    PG_DEBUGF("{%s} CommandComplete tag %s", s.origin, tag);
    h->completionCallback(s, tag);
  } else {
    PG_DEBUGF("{%s} CommandComplete tag %s BUT NO HANDLER DEFINED", s.origin, tag);
  }
}

// The same without debug lines for a statement's answer: the usual path then ends in a jump to
// the callback.
[[gnu::always_inline]] inline void completeCommand(PostgreSQLConnectionState& s, std::string_view tag) {
  runningCommand* h = s.head();
  if (logx::DebugOn() || h == nullptr || (h->command != 'Q' && h->command != 'E') || h->completionCallback == nullptr)
      [[unlikely]] {
    completeCommandLogged(s, tag);
    return;
  }
  h->completionCallback(s, tag);
}

// A body shortTag declines: the tag's address stays out of the usual path, which then ends in a
// jump to the callback.
[[gnu::noinline]] void completeGeneral(PostgreSQLConnectionState& s, Payload p) {
  std::string_view tag;
  if (generalTag(s, p, tag)) completeCommand(s, tag);
}

}  // namespace

void response_CommandComplete(PostgreSQLConnectionState& s, Payload p) {
  std::string_view tag;
  if (!shortTag(p, tag)) [[unlikely]] {
    completeGeneral(s, p);
    return;
  }
  completeCommand(s, tag);
}

namespace {

[[gnu::cold, gnu::noinline]] void logExtendedReady(PostgreSQLConnectionState& s, size_t sent) {
  PG_DEBUGF("{%s} ReadyForQuery: sent %d pending query evts (extended protocol)", s.origin, sent);
}

// Every ReadyForQuery but the usual one for the command at the head.
[[gnu::noinline]] void readyForQueryGeneral(PostgreSQLConnectionState& s) {
  if (s.pending.readyForQueryCount() == 0) {
    // Extended commands whose Sync was not seen: those older than the last request run are done.
    const size_t before = s.pending.size();
    s.sendOlderEvents(s.onRequestFinishTs);
    if (logx::DebugOn()) logExtendedReady(s, before - s.pending.size());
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
      s.finishFirstPending();
      break;
    }
    extended = true;
    if (s.pending.front()->query() != nullptr) {
      s.sendEvent(true);
    } else {
      s.removeFirstPending();
    }
  }
  if (extended && logx::DebugOn()) logExtendedReady(s, before - s.pending.size());
}

}  // namespace

void response_ReadyForQuery(PostgreSQLConnectionState& s, Payload) {
  s.ssl = SSL_PLAIN;
  const runningCommand* h = s.head();
  if (h == nullptr) {
    PG_DEBUGF("{%s} ReadyForQuery: not in query context", s.origin);
    return;
  }
  // The usual answers: to a Sync whose commands are done, or to the simple command at the head.
  if (h->command == kSyncMarker) {
    s.noteCompletion();
    s.finishFirstPending();
    if (logx::DebugOn()) [[unlikely]]
      logExtendedReady(s, 1);
    return;
  }
  if (h->command == 'Q' || h->command == 'F') {
    s.sendEvent(true);
    PG_DEBUGF("{%s} ReadyForQuery: sent query evt", s.origin);
    return;
  }
  readyForQueryGeneral(s);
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

namespace {

// Each field of a RowDescription: its name, then table OID, column number, type OID, type size,
// type modifier and format code (18 bytes).
constexpr size_t kFieldAttributes = 18;

// The debug line of a RowDescription: the names of the fields read before the first malformed one.
[[gnu::cold, gnu::noinline]] void logFieldNames(PostgreSQLConnectionState& s, Cursor c, size_t cnt) {
  std::string names;
  for (size_t i = 0; i < cnt; ++i) {
    std::string_view name;
    if (!c.CStr(name) || !c.Skip(kFieldAttributes)) break;
    if (!names.empty()) names += ' ';
    names.append(name);
  }
  PG_DEBUGF("{%s} RESULT FIELDS=[%s]", s.origin, names);
}

// Every RowDescription the usual path does not take: many fields, long names, debug lines, or a
// malformed body.
[[gnu::noinline]] void rowDescriptionGeneral(PostgreSQLConnectionState& s, Payload p) {
  constexpr const char* kHandler = "response_RowDescription";
  Cursor c(p);
  uint16_t cnt = 0;
  // Each field takes at least 19 bytes: an empty name's NUL and the attributes. A server's result
  // has at most 1664 columns (its target-list limit; a table's 1600 is lower).
  if (!c.Be16(cnt) || cnt > 1664 || c.Remaining() < (kFieldAttributes + 1) * size_t(cnt)) {
    setCorrupted(s, p, "lost sync (cntFields)", kHandler);
    return;
  }
  if (logx::DebugOn()) [[unlikely]]
    logFieldNames(s, c, cnt);
  // Only the framing is checked: each name ends with its NUL and leaves room for its attributes, and
  // the last field ends the payload. A name's NUL is looked for where it may lie.
  const uint8_t* at = p.data() + 2;
  const uint8_t* const end = p.data() + p.size();
  bool ok = true;
  for (size_t i = 0; i < cnt; ++i) {
    const size_t room = size_t(end - at);
    const auto* nul =
        room > kFieldAttributes ? static_cast<const uint8_t*>(std::memchr(at, 0, room - kFieldAttributes)) : nullptr;
    if (nul == nullptr) {
      ok = false;
      break;
    }
    at = nul + 1 + kFieldAttributes;
  }
  if (!ok || at != end) setCorrupted(s, p, "lost sync (rowdata)", kHandler);
}

}  // namespace

// The usual description, a few fields whose names are shorter than 16 bytes, is checked here
// without a call: one block compare per name. It accepts only what the general steps accept and
// leaves everything else to them.
void response_RowDescription(PostgreSQLConnectionState& s, Payload p) {
#if defined(__SSE2__)
  constexpr size_t kFastFields = 8;
  static_assert(kFieldAttributes + 1 >= 16);
  if (p.size() >= 2 && !logx::DebugOn()) {
    const size_t cnt = platform::wire::Be16At(p.data());
    const uint8_t* at = p.data() + 2;
    const uint8_t* const end = p.data() + p.size();
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    // Each field's room is checked first: the block read lies within the name and its attributes.
    for (; i < cnt && i < kFastFields && size_t(end - at) > kFieldAttributes; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      const size_t k = size_t(std::countr_zero(m | 0x10000u));
      if (k >= 16 || k >= size_t(end - at) - kFieldAttributes) break;
      at += k + 1 + kFieldAttributes;
    }
    if (i == cnt && at == end) return;
  }
#endif
  rowDescriptionGeneral(s, p);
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
