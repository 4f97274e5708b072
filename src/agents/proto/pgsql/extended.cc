// The extended query protocol: Parse, Bind, Execute, Close and Sync, with ParseComplete and
// PortalSuspended.
#include <algorithm>
#include <string>

#include "agents/proto/pgsql/digestx.h"
#include "agents/proto/pgsql/eventpool.h"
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

using platform::wire::Cursor;

namespace {
// A name field: the empty name of the unnamed statement or portal, which most messages carry, is
// read without a search for its end.
bool readName(Cursor& c, std::string_view& name) {
  if (!c.AtEnd() && c.Peek()[0] == 0) {
    name = {};
    return c.Skip(1);
  }
  return c.CStr(name);
}
}  // namespace

void request_Parse(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view name, query;
  uint16_t k = 0;
  if (!readName(c, name)) {
    setCorrupted(s, p, "EOM");
    return;
  }
  if (!c.CStr(query) || !c.Be16(k) || c.Remaining() != 4 * size_t(k)) {
    setCorrupted(s, p, "EOM");
    return;
  }
  const std::span<const uint8_t> oids = c.Peek();  // k type OIDs: the length was checked above
  if (s.serverVersion < 7400) {
    PG_DEBUGF("{%s} upgrading server_version to 7.4.0", s.origin);
    s.serverVersion = 7400;
  }
  std::string stmtName = name.empty() ? std::string() : normalizeName(name);
  const uint32_t flags = s.decoder->StatementDigestFlags();
  const bool capture = s.decoder->settings.captureQueryText;
  auto st = makeStatement();
  // Whether the password search finds the text may hold one (asked only when texts are kept).
  bool mayHoldPassword = false;
  // Drivers parse the same few texts, into the unnamed statement, for every execution: what a
  // text digests to comes from the statement the Parse replaces when it holds the same text (an
  // empty one may stand for a withheld text), or else from the task's digest cache. The tag lists
  // may change in between, so a text that could hold a comment, and with it tags, is digested
  // again. A statement keeps its text only when it was found free of passwords, so the same text
  // needs no new search.
  const prepStmtInfo* prev = s.prepStmts.peekStmt(stmtName);
  if (prev != nullptr && prev->CommentFree && prev->DigestFlags == flags && !query.empty() && prev->Text == query) {
    st->QueryId = prev->QueryId;
    copyInto(st->Verb, prev->Verb);
    st->Digest = prev->Digest;
    st->DigestTrunc = prev->DigestTrunc;
    st->CommentFree = true;
  } else if (KnownDigest* known = knownDigest(*s.decoder, query, flags)) {
    st->QueryId = known->queryId;
    copyInto(st->Verb, known->verb);
    st->Digest = known->digest;
    st->DigestTrunc = known->truncated;
    st->CommentFree = true;
    mayHoldPassword = capture && known->mayHoldPassword();
  } else {
    StatementDigest d = digestStatementText(s.decoder->digester, query, flags);
    st->QueryId = queryIdOf(d.digest);
    st->Verb = std::move(d.verb);
    st->Digest.assign(d.digest);
    st->DigestTrunc = d.truncated;
    st->Tags = std::move(d.tags);
    st->CommentFree = query.find("/*") == std::string_view::npos;
    mayHoldPassword = capture && !query.empty() && sensitive::QueryTextMayContainSensitiveData(query);
  }
  // The statement text rule of applyStatementText.
  FixedText textEmptyReason;
  if (!capture) {
    textEmptyReason = FixedText::kSamplingDisabled;
  } else if (mayHoldPassword) {
    textEmptyReason = FixedText::kSensitiveData;
  } else {
    st->Text.assign(query);
  }
  st->DigestFlags = flags;
  // A record from makeStatement has no name and no types: the unnamed statement without types,
  // what drivers mostly parse, writes neither.
  if (!stmtName.empty()) st->Name = stmtName;
  if (k != 0) {
    st->ObjIDs.resize(k);
    Cursor oc(oids);
    for (int32_t& oid : st->ObjIDs) (void)oc.Be32(oid);
  }

  CommandPtr cmd = s.newCommand('P', request_Parse_ErrorCallback, request_Parse_SuccessCallback);
  queryState& q = cmd->setQuery();
  if (stmtName.empty()) {
    // The event, if made, takes what it carries from the statement.
    q.deferred = true;
    q.parse.timestamp = s.onRequestFinishTs;
    q.parse.stmt = st;
    q.parse.textEmptyReason = textEmptyReason;
  } else {
    auto e = s.newEvent();
    e->assignText(st->Text);
    e->textEmptyReason = textEmptyReason;
    e->query = st->QueryId;
    e->verb = st->Verb;
    e->setDigest(st->Digest);
    e->truncated = st->DigestTrunc;
    e->setTags(st->Tags);
    e->action = FixedText::kPrepare;
    q.evt = std::move(e);
  }
  s.prepStmts.addStmt(stmtName, std::move(st));
  PG_DEBUGF("{%s} Parse added prep stmt [%s] to map", s.origin, stmtName);
  // setQuery left the name empty.
  if (!stmtName.empty()) q.prepStmtName = std::move(stmtName);
  s.addPending(std::move(cmd));
}

namespace {
// An answer that found no command at the head, or another one than it answers (what it expected):
// out of the answers' path, so that theirs stays small.
[[gnu::cold, gnu::noinline]] void lostSyncAt(PostgreSQLConnectionState& s, const runningCommand* h,
                                             std::string_view expected, const char* fn) {
  std::string reason = h == nullptr ? "lost sync: no pending, expected " : "lost sync: expected ";
  reason += expected;
  if (h != nullptr) {
    reason += " and got ";
    reason += msgName(h->command);
  }
  setCorrupted(s, {}, reason, fn);
}
}  // namespace

void response_ParseComplete(PostgreSQLConnectionState& s, Payload) {
  runningCommand* h = s.head();
  if (h == nullptr || h->command != 'P') [[unlikely]] {
    lostSyncAt(s, h, "FMSG_Parse", __builtin_FUNCTION());
  } else if (queryState* q = h->query(); q != nullptr && q->deferred) {
    // The answer of nearly every unnamed Parse: its event is not sent (sendEvent would drop it).
    s.noteCompletion();
    q->forgetDeferred();
    s.finishFirstPending();
  } else {
    s.sendEvent(true);
  }
}

namespace {
bool extendedErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                           std::string_view message) {
  const bool keep = request_Query_ErrorCallback(s, code, severity, message);
  if (!keep || severity == "WARNING") return keep;
  s.sendEvent(true);
  return false;
}
}  // namespace

bool request_Parse_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                 std::string_view message) {
  return extendedErrorCallback(s, code, severity, message);
}

bool request_Execute_ErrorCallback(PostgreSQLConnectionState& s, std::string_view code, std::string_view severity,
                                   std::string_view message) {
  PG_DEBUGF("{%s} request_Execute_ErrorCallback", s.origin);
  return extendedErrorCallback(s, code, severity, message);
}

void request_Parse_SuccessCallback(PostgreSQLConnectionState& s, std::string_view) { setCorrupted(s, {}, "lost sync"); }

namespace {
// A Bind's names, normalised into buffers the task keeps from one Bind to the next (one that
// grew for a long name is let go of at the next).
struct BindNames {
  std::string portal, stmt;
};
BindNames& bindNames() {
  static constexpr size_t kKept = 256;
  thread_local BindNames names;
  for (std::string* b : {&names.portal, &names.stmt})
    if (b->capacity() > kKept) std::string().swap(*b);
  return names;
}
}  // namespace

void request_Bind(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view portal, stmt;
  // After the names at least the three counts of format codes, values and result codes.
  if (!readName(c, portal) || !readName(c, stmt) || c.Remaining() < 6) {
    setCorrupted(s, p, "EOM");
    return;
  }
  BindNames& names = bindNames();
  normalizeNameInto(portal, names.portal);
  const std::string& portalName = names.portal;
  const StmtPtr* recent = s.prepStmts.recentStmt(stmt);
  const std::string_view stmtName =
      recent != nullptr ? std::string_view((*recent)->Name) : normalizedName(stmt, names.stmt);
  // Read, not held: the portal takes its own pointer when it is made or moves to the statement.
  const StmtPtr& st = recent != nullptr ? *recent : s.prepStmts.getStmt(stmtName);
  if (!st) return;

  // What the Bind carries for a text: the codes, one per value, and the section from the count of
  // values on.
  uint8_t codes[kMaxParams];
  std::span<const uint8_t> values;
  uint16_t P = 0;
  bool have = false;
  const uint32_t N = st->NumParams.load(std::memory_order_relaxed);
  uint16_t C = 0;
  if (N != kNumParamsUnusable && c.Be16(C)) {
    if (C > kMaxParams) {
      st->NumParams.store(kNumParamsUnusable, std::memory_order_relaxed);
    } else if (!(C >= 2 && C != N && N != kNumParamsUnknown)) {
      std::span<const uint8_t> codeWords;
      if (!c.Bytes(2 * size_t(C), codeWords) || c.Remaining() < 4) {
        setCorrupted(s, p, "EOM");
        return;
      }
      // The rebuilder reads the values from the count of values on.
      values = c.Peek();
      (void)c.Be16(P);  // four bytes are there
      bool usable = P <= kMaxParams && (C < 2 || C == P);
      // One code applies to every value; otherwise code i to value i.
      Cursor formats(codeWords);
      uint16_t code = 0;
      for (size_t i = 0; usable && i < P; ++i) {
        if (C > 0 && (i == 0 || C > 1) && !formats.Be16(code)) usable = false;
        if (code > 1) usable = false;
        codes[i] = uint8_t(code);
      }
      if (!usable) {
        st->NumParams.store(kNumParamsUnusable, std::memory_order_relaxed);
      } else if (P == N || N == kNumParamsUnknown) {
        PG_DEBUGF("{%s} Bind portalName=[%s] prepStmtName=[%s] cntParamFmtCodes=%d cntParamValues=%d", s.origin,
                  portalName, stmtName, C, P);
        have = true;
      }
    }
  }
  auto fill = [&](BoundValues& bound) {
    bound.valid = have;
    if (!have) {
      bound.data.clear();
      bound.count = 0;
      return;
    }
    // Sized once: a rebound portal's buffer mostly has the size already.
    bound.data.resize(P + values.size());
    copySmall(bound.data.data(), codes, P);
    copySmall(bound.data.data() + P, values.data(), values.size());
    bound.count = P;
  };
  // The unnamed portal is bound anew for every execution: its buffer is reused.
  if (prepStmtPortal* again = s.prepStmts.rebindPortal(portalName, st)) {
    fill(again->values);
    return;
  }
  BoundValues bound;
  fill(bound);
  s.prepStmts.addPortal(portalName, prepStmtPortal{st, std::move(bound), false});
}

namespace {
bool answerReadsStatementCopies(std::string_view verb) {
  using namespace std::string_view_literals;
  return verb == "prepare"sv || verb == "execute"sv || verb == "deallocate"sv || verb == "unknown"sv;
}
}  // namespace

void request_Execute(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view portal;
  // The row limit follows; the name alone is not an Execute.
  if (!readName(c, portal) || c.AtEnd()) {
    setCorrupted(s, p, "EOM");
    return;
  }
  // The command's parameters are filled where they stay, not moved there.
  CommandPtr cmd = s.newCommand('E', request_Execute_ErrorCallback, request_Execute_SuccessCallback);
  queryState& q = cmd->setQuery();
  normalizeNameInto(portal, q.portalName);
  const std::string& name = q.portalName;
  // Made where it stays: a recycled command holds no event.
  q.evt = s.newEvent();
  QueryEvent* const e = q.evt.get();
  e->action = FixedText::kExecute;
  prepStmtPortal* pt = s.prepStmts.getPortal(name);
  q.portal = pt;
  q.portalRemovals = s.prepStmts.portalRemovals();
  if (pt != nullptr && pt->prepStmt) {
    const prepStmtInfo& st = *pt->prepStmt;
    e->query = st.QueryId;
    copyInto(e->verb, st.Verb);
    e->share(pt->prepStmt);
    if (pt->values.valid) e->setBound(pt->values);
    e->truncated = st.DigestTrunc;
    // The answer reads the command's copies of the statement's name and verb only for a statement
    // that is itself PREPARE, EXECUTE or DEALLOCATE, or whose verb is "unknown" (it then keeps its
    // verb against the tag's); any other execution's event keeps the verb set here.
    if (answerReadsStatementCopies(st.Verb)) {
      q.prepStmtName = st.Name;
      q.prepStmtVerb = st.Verb;
    }
    q.portalBinding = pt->binding;
    // Marked now as well as when sent: a Close of the portal may come before the answer.
    if (pt->suspended) e->flags |= kFlagCursorOp;
    PG_DEBUGF("{%s} Set pending FMSG_Execute for portal [%s] with prepStmt [%s]", s.origin, name, st.Name);
  } else {
    e->query = unknownPreparedStatementID();
    e->verb = "unknown";
    e->setDigest("unknown prepared statement");
    q.prepStmtName = "_UNKNOWN_";
    PG_DEBUGF("{%s} Cannot find portal [%s], ignoring. Setting pending FMSG_Execute for UNKNOWN portal/prepStmt",
              s.origin, name);
  }
  s.addPending(std::move(cmd));
}

void request_Execute_SuccessCallback(PostgreSQLConnectionState& s, std::string_view tag) {
  PG_DEBUGF("{%s} request_Execute_SuccessCallback", s.origin);
  request_Query_SuccessCallback(s, tag);
  if (s.state == ST_CORRUPTED) return;
  s.sendEvent(true);
}

void response_PortalSuspended(PostgreSQLConnectionState& s, Payload) {
  runningCommand* h = s.head();
  if (h == nullptr || h->command != 'E' || h->query() == nullptr) [[unlikely]] {
    lostSyncAt(s, h, "FMSG_Execute", __builtin_FUNCTION());
    return;
  }
  const std::string name = h->query()->portalName;
  const uint64_t binding = h->query()->portalBinding;
  s.sendEvent(true);
  if (prepStmtPortal* pt = s.prepStmts.getPortal(name)) {
    if (pt->binding == binding) pt->suspended = true;
  } else {
    logx::Printf("PortalSuspended: cannot find portal [%s]", escapeControl(name));
  }
  // Executes of the same portal sent before this answer came fetch further rows of its cursor.
  for (const auto& c : s.pending) {
    queryState* q = c->query();
    if (binding != 0 && c->command == 'E' && q != nullptr && q->evt && q->portalBinding == binding &&
        q->portalName == name)
      q->evt->flags |= kFlagCursorOp;
  }
}

void request_Close(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint8_t kind = 0;
  if (!c.U8(kind) || (kind != 'S' && kind != 'P')) {
    setCorrupted(s, p, "closeType");
    return;
  }
  std::string_view name;
  if (!c.CStr(name) || !c.AtEnd()) {
    setCorrupted(s, p, "EOM");
    return;
  }
  const std::string n = normalizeName(name);
  if (kind == 'P') {
    s.prepStmts.deletePortal(n);
  } else {
    s.prepStmts.deleteStmt(n);
  }
}

void request_Sync(PostgreSQLConnectionState& s, Payload) {
  // ReadyForQuery answers this Sync; after an error the server resumes here.
  s.skipUntilSync = false;
  s.addPending(s.newCommand(kSyncMarker, nullptr, nullptr));
}

}  // namespace zr::agents::proto::pgsql
