/*
 * Keeps one connection's prepared statements and portals in maps made on first use, with a few
 * recent entries that let Bind and Execute find them without hashing names, and rebuilds the SQL
 * text of a bound execution. Each statement records the names of the portals bound to it, so
 * deleting, replacing or evicting a statement removes those portals too. A use either stamps the
 * statement with the next clock value or, once the box has reached its limit, refreshes the
 * statement's node in an LRU; a push that evicts a name goes through deleteStmt. A rebuild cuts a
 * statement's text at its $n references once, under the process-wide rebuildMutex, and then
 * splices in formatted Bind values.
 */
#include "agents/proto/pgsql/prepstmt.h"

#include <algorithm>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/params.h"
#include "platform/panic.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

namespace {

// Both appended piece by piece: g++ 12 at -O3 warns about chains of string operator+ here.
std::string stmtText(const prepStmtInfo* s) {
  // A null statement prints as "<nil>". Otherwise the fields come out space-separated in braces:
  // QueryId 7, two parameters, name s1, verb SELECT and digest d give "{7 2 s1 SELECT d}".
  if (!s) return "<nil>";
  std::string t = "{";
  for (const std::string& part : {std::to_string(s->QueryId), std::to_string(s->NumParams.load()), s->Name, s->Verb}) {
    t += part;
    t += ' ';
  }
  t += s->Digest;
  t += '}';
  return t;
}

// The statement's own braces nest inside the portal's. After them come whether the portal's values
// can produce text and whether the portal is suspended.
std::string portalText(const prepStmtPortal& p) {
  std::string t = "{";
  t += stmtText(p.prepStmt.get());
  t += p.values.valid ? " text" : " <nil>";
  t += p.suspended ? " true}" : " false}";
  return t;
}

}  // namespace

namespace {
// The string capacity above which holdsLarge treats a record's Name, Verb, Digest or Text as too
// big to keep.
constexpr size_t kKeepBytes = 1024;
}  // namespace

// Every field returns to the value a fresh record has. The strings, vectors and portal set keep
// their allocated storage so the record can be reused; SplitText alone is released.
void prepStmtInfo::reset() NO_THREAD_SAFETY_ANALYSIS {
  // Only its last holder's release gave the record back: nothing else reads it.
  QueryId = 0;
  NumParams.store(kNumParamsUnknown, std::memory_order_relaxed);
  DigestTrunc = false;
  DigestFlags = 0;
  CommentFree = false;
  Name.clear();
  Verb.clear();
  Digest.clear();
  Text.clear();
  ObjIDs.clear();
  Tags.clear();
  SplitText.reset();
  // Clearing even an empty set writes all its buckets.
  if (!portals.empty()) portals.clear();
  unnamedPortal = false;
  useClock = 0;
  inBox = false;
  lruNode = 0;
}

// A record holds too much when any of its four strings has more than 1024 bytes of capacity,
// ObjIDs has room for more than 256 entries, Tags has room for more than 64, or the portal set has
// more than 64 buckets.
bool prepStmtInfo::holdsLarge() const {
  for (const std::string* s : {&Name, &Verb, &Digest, &Text})
    if (s->capacity() > kKeepBytes) return true;
  return ObjIDs.capacity() > kMaxParams || Tags.capacity() > 64 || portals.bucket_count() > 64;
}

const StmtPtr& prepStmtBox::getStmt(std::string_view name) {
  static const StmtPtr kNone;
  // A box that never held a statement has no maps. The function returns a reference, so a miss
  // returns a static null pointer.
  if (!statements_) return kNone;
  // The slot is the name's last byte plus its length, modulo 8. "p_1" gives (49 + 3) % 8 = 4, and
  // "p_1x" gives the same slot, so two names can share one and the name comparison below is
  // needed.
  wrappedPrepStmtInfo** cached = recent_ ? &recent_->stmts[recentLookups::slot(name)] : nullptr;
  if (cached != nullptr && *cached != nullptr && (*cached)->info->Name == name) {
    use(*(*cached)->info);
    return (*cached)->info;
  }
  // On a slot miss the full lookup runs, and its entry replaces whatever the slot held. The box
  // relies on map entries staying where they are until deleteStmt forgets them.
  wrappedPrepStmtInfo* w = findStmt(name);
  if (w == nullptr) return kNone;
  use(*w->info);
  if (cached != nullptr) *cached = w;
  return w->info;
}

// The index RefreshAt returns is stored back, so the next use again moves the node without a
// lookup by name.
void prepStmtBox::refresh(prepStmtInfo& st) { st.lruNode = lru_->RefreshAt(st.lruNode, st.Name); }

const StmtPtr* prepStmtBox::recentStmt(std::string_view raw) {
  if (!statements_ || !recent_) return nullptr;
  // An empty name is the unnamed statement, reached through its own pointer rather than through a
  // slot.
  if (raw.empty()) {
    if (recent_->unnamedStmt == nullptr) return nullptr;
    use(*recent_->unnamedStmt->info);
    return &recent_->unnamedStmt->info;
  }
  // Only a name of ASCII bytes without blanks at its ends is normalised by lower-casing alone.
  if (uint8_t(raw.front()) <= ' ' || uint8_t(raw.back()) <= ' ') return nullptr;
  // Folds only bytes 'A' to 'Z' (65 to 90). The unsigned subtraction makes every other byte,
  // including those below 'A', exceed 25.
  auto lower = [](uint8_t c) { return uint8_t(c - 'A') <= 'Z' - 'A' ? uint8_t(c + 32) : c; };
  // This is the slot that recentLookups::slot gives the folded name, so "STMT" lands where "stmt"
  // is cached: ('t' = 116, plus length 4) % 8 = 0.
  wrappedPrepStmtInfo* cached = recent_->stmts[(lower(uint8_t(raw.back())) + raw.size()) % recentLookups::kSlots];
  if (cached == nullptr) return nullptr;
  const std::string& name = cached->info->Name;
  // Slots hold normalised names. Equal length plus a byte-by-byte match after folding stands in
  // for normalising and comparing, without making a copy.
  if (name.size() != raw.size()) return nullptr;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = uint8_t(raw[i]);
    // Any byte of 0x80 or more gives up, so a name outside ASCII always goes through the full
    // lookup.
    if (c >= 0x80 || lower(c) != uint8_t(name[i])) return nullptr;
  }
  use(*cached->info);
  return &cached->info;
}

prepStmtBox::wrappedPrepStmtInfo* prepStmtBox::findStmt(std::string_view name) const {
  // recent_ exists whenever statements_ does, because addStmt makes both and clear drops both. The
  // unnamed name is therefore never hashed.
  if (name.empty() && recent_) return recent_->unnamedStmt;
  auto it = statements_->find(name);
  return it == statements_->end() ? nullptr : &it->second;
}

const prepStmtInfo* prepStmtBox::peekStmt(std::string_view name) const {
  // The unnamed statement, which nearly every Parse replaces, first: its entry is at hand.
  if (name.empty()) {
    // This does not check statements_: recent_ stays null until the first addStmt, which makes the
    // lookup a miss on an empty box.
    const wrappedPrepStmtInfo* w = recent_ ? recent_->unnamedStmt : nullptr;
    return w == nullptr ? nullptr : w->info.get();
  }
  if (!statements_) return nullptr;
  if (recent_) {
    // Only reads the slot: a const peek neither counts a use nor fills the slot on a miss.
    const wrappedPrepStmtInfo* cached = recent_->stmts[recentLookups::slot(name)];
    if (cached != nullptr && cached->info->Name == name) return cached->info.get();
  }
  const wrappedPrepStmtInfo* w = findStmt(name);
  return w == nullptr ? nullptr : w->info.get();
}

prepStmtPortal* prepStmtBox::findPortal(std::string_view name) {
  if (!portals_) return nullptr;
  // The cached key pointer is compared as a string, so a hit needs no hashing. forgetPortal and
  // detach clear the cache before its portal goes.
  if (recent_ && recent_->portal != nullptr && *recent_->portalName == name) return recent_->portal;
  // The unnamed entry may be one kept after removal, with no statement; that counts as no portal.
  if (recent_ && name.empty() && recent_->unnamed != nullptr)
    return recent_->unnamed->prepStmt ? recent_->unnamed : nullptr;
  auto it = portals_->find(name);
  // An entry without a statement is a removed unnamed portal that keeps its place in the map.
  if (it == portals_->end() || !it->second.prepStmt) return nullptr;
  if (recent_) {
    recent_->portalName = &it->first;
    recent_->portal = &it->second;
  }
  return &it->second;
}

prepStmtPortal* prepStmtBox::searchPortal(std::string_view name) {
  prepStmtPortal* p = findPortal(name);
  // A use is counted only for a statement the box still holds, since use may move the statement's
  // LRU node.
  if (p != nullptr && p->prepStmt && p->prepStmt->inBox) use(*p->prepStmt);
  return p;
}

void prepStmtBox::addStmt(const std::string& name, StmtPtr stmt) {
  // A null statement, or a name that differs from the statement's own Name, throws Panic.
  if (!stmt || name != stmt->Name) throw Panic("name mismatch");
  // Before the LRU exists, each add takes a fresh clock value so that switchToLru can order
  // statements by useClock. Once the LRU exists it keeps the order, and adds leave the clock
  // alone.
  if (!lru_) ++clock_;
  stmt->useClock = clock_;
  stmt->inBox = true;
  if (!statements_) {
    statements_ = std::make_unique<StrMap<wrappedPrepStmtInfo>>();
    recent_ = std::make_unique<recentLookups>();
    auto [it, _] = statements_->emplace(name, wrappedPrepStmtInfo{std::move(stmt)});
    if (name.empty()) recent_->unnamedStmt = &it->second;
    // The first statement returns before the limit check, so even a limit of one is first enforced
    // on the second add.
    return;
  }
  // A statement of the same name is removed as by deleteStmt; its entry takes the new one (and
  // stays where the last lookups hold it: it is the entry of the same name), and its node in the
  // LRU, made the newest, as evicting the name and pushing it again would leave it.
  if (wrappedPrepStmtInfo* w = findStmt(name)) {
    // If RefreshAt yields kNoIdx, or there is no LRU, the name is handled as a new one by the
    // steps below.
    uint32_t node = utils::kNoIdx;
    if (w->info) {
      node = w->info->lruNode;
      // detach drops the old record's portals and marks it out of the box, so every holder of the
      // old pointer sees that it is gone.
      detach(*w->info);
    }
    w->info = std::move(stmt);
    if (lru_) {
      node = lru_->RefreshAt(node, name);
      // A valid node leaves the name in the LRU and the count unchanged, so neither an eviction
      // nor the limit check is needed.
      if (node != utils::kNoIdx) {
        w->info->lruNode = node;
        return;
      }
    }
  } else {
    auto [it, _] = statements_->emplace(name, wrappedPrepStmtInfo{std::move(stmt)});
    if (name.empty()) recent_->unnamedStmt = &it->second;
  }
  if (lru_) {
    // Looked up again because the statement was moved into the map above.
    prepStmtInfo& added = *findStmt(name)->info;
    auto r = lru_->Push(name);
    added.lruNode = r.index;
    // When the push displaced the least recently used name, that statement leaves through
    // deleteStmt, and its portals leave with it.
    if (r.result == utils::stringlru::Lru::kReplaced) deleteStmt(r.evicted);
    return;
  }
  // With a limit of 3, adding b returns here because the size is 2, and adding c, at size 3,
  // switches to the LRU. Replacing an existing name reaches this check as well.
  if (statements_->size() < std::max<uint32_t>(maxStmts_, 1)) return;
  switchToLru();
}

void prepStmtBox::switchToLru() {
  // A configured limit of 0 would make an LRU without room; one statement is the least that
  // still lets the unnamed statement of the extended protocol work.
  const uint32_t cap = std::max<uint32_t>(maxStmts_, 1);
  lru_ = std::make_unique<utils::stringlru::Lru>(utils::stringlru::New(cap));
  // Statements are pushed oldest clock first, so the most recently used one is pushed last and
  // ends up newest. Equal clocks are ordered by name.
  std::vector<std::pair<uint64_t, std::string>> names;
  names.reserve(statements_->size());
  for (const auto& [n, w] : *statements_) names.emplace_back(w.info->useClock, n);
  std::sort(names.begin(), names.end());
  for (auto& [c, n] : names) {
    prepStmtInfo& st = *findStmt(n)->info;
    auto r = lru_->Push(n);
    st.lruNode = r.index;
    // If the box holds more statements than the limit, as after setMaxStatements lowered it, the
    // earliest pushed and least recently used ones are evicted during this pass.
    if (r.result == utils::stringlru::Lru::kReplaced) deleteStmt(r.evicted);
  }
}

void prepStmtBox::deleteStmt(std::string_view name) {
  // Deleting a nonexistent unnamed statement returns without hashing.
  if (!statements_ || (name.empty() && recent_ && recent_->unnamedStmt == nullptr)) return;
  auto it = statements_->find(name);
  if (it == statements_->end()) return;
  // The slots must stop pointing at the entry before erase frees it.
  forgetRecent(&it->second);
  // The record is taken out of its entry first so it can still be detached after the entry is
  // erased.
  StmtPtr s = std::move(it->second.info);
  if (name.empty() && recent_) recent_->unnamedStmt = nullptr;
  statements_->erase(it);
  if (lru_) lru_->Evict(name);
  if (s) detach(*s);
}

void prepStmtBox::forgetRecent(const wrappedPrepStmtInfo* w) {
  if (!recent_) return;
  for (wrappedPrepStmtInfo*& c : recent_->stmts)
    if (c == w) c = nullptr;
}

void prepStmtBox::detach(prepStmtInfo& s) {
  s.inBox = false;
  // If the statement has any portal, the cached last portal is cleared without checking which
  // portal it names.
  const bool bound = s.unnamedPortal || !s.portals.empty();
  if (recent_ && bound) recent_->portal = nullptr, recent_->portalName = nullptr;
  if (portals_ && bound) {
    // Counting the removal makes every pointer saved for getPortal(name, found, removals) fall
    // back to a search.
    ++portalRemovals_;
    if (s.unnamedPortal) {
      if (recent_ && recent_->unnamed != nullptr) {
        // The unnamed entry stays, with no statement, so recent_->unnamed keeps pointing at it and
        // a later Bind can reuse it. unnamedKept keeps portalCount from counting it.
        recent_->unnamed->prepStmt.reset();
        recent_->unnamedKept = true;
      } else if (auto it = portals_->find(std::string_view()); it != portals_->end()) {
        portals_->erase(it);
      }
    }
    for (const auto& p : s.portals)
      if (auto it = portals_->find(p); it != portals_->end()) portals_->erase(it);
  }
  s.unnamedPortal = false;
  if (!s.portals.empty()) s.portals.clear();
}

void prepStmtBox::insertPortalName(prepStmtInfo& s, const std::string& name) {
  if (name.empty()) {
    s.unnamedPortal = true;
  } else {
    s.portals.insert(name);
  }
}

void prepStmtBox::erasePortalName(prepStmtInfo& s, const std::string& name) {
  if (name.empty()) {
    s.unnamedPortal = false;
  } else if (auto n = s.portals.find(name); n != s.portals.end()) {
    s.portals.erase(n);
  }
}

void prepStmtBox::removePortal(StrMap<prepStmtPortal>::iterator it) {
  prepStmtPortal& p = it->second;
  // Read before the entry may be erased.
  const bool unnamed = it->first.empty();
  // Only a portal that has a statement is listed by one; deletePortal never passes the kept
  // unnamed entry here.
  if (p.prepStmt) erasePortalName(*p.prepStmt, it->first);
  forgetPortal(&p);
  ++portalRemovals_;
  // The same rule as in detach: the unnamed entry stays so that recent_->unnamed remains valid.
  if (unnamed && recent_) {
    p.prepStmt.reset();
    recent_->unnamedKept = true;
  } else {
    portals_->erase(it);
  }
}

void prepStmtBox::addPortal(const std::string& name, prepStmtPortal portal) {
  // Refused with a warning when the box holds no statements or the portal has none.
  if (!statements_ || statements_->empty() || !portal.prepStmt) {
    logx::Warnf("addPortal(%q) but %d prep stmts psp=%v tmp=%v", name, statementCount(), portalText(portal),
                stmtText(portal.prepStmt.get()));
    return;
  }
  // The statement is found by its name, and the map's statement of that name is the one counted as
  // used.
  auto s = statements_->find(portal.prepStmt->Name);
  if (s == statements_->end()) {
    logx::Warnf("addPortal(%q) but %d prep stmts psp=%v tmp=%v no ps", name, statementCount(), portalText(portal),
                stmtText(portal.prepStmt.get()));
    return;
  }
  use(*s->second.info);
  if (!portals_) portals_ = std::make_unique<StrMap<prepStmtPortal>>();
  auto old = portals_->find(name);
  // For the same statement the name lists need no change; only the values, the suspension and the
  // binding number change.
  if (old != portals_->end() && old->second.prepStmt == portal.prepStmt) {
    // Rebound to the same statement (the unnamed portal of every execution): the name stays,
    // and the values go into the buffer the portal already has.
    old->second.values.data.assign(portal.values.data.begin(), portal.values.data.end());
    old->second.values.count = portal.values.count;
    old->second.values.valid = portal.values.valid;
    old->second.suspended = false;
    // Each Bind takes the next number, so an Execute answered after a rebind can tell that the
    // portal now found is another one.
    old->second.binding = ++bindings_;
    return;
  }
  if (old != portals_->end()) {
    // An entry with no statement can only be the kept unnamed one.
    if (old->second.prepStmt) {
      erasePortalName(*old->second.prepStmt, name);
    } else if (recent_) {
      recent_->unnamedKept = false;  // the removed unnamed portal's entry is taken again
    }
    // Replacing in place keeps the map entry, its key and any cached pointers to it valid.
    old->second = std::move(portal);
    old->second.binding = ++bindings_;
    insertPortalName(*old->second.prepStmt, name);
    return;
  }
  auto [it, _] = portals_->emplace(name, std::move(portal));
  // The unnamed entry is recorded only when it is first made; later binds reuse that entry.
  if (name.empty() && recent_) recent_->unnamed = &it->second;
  it->second.binding = ++bindings_;
  insertPortalName(*it->second.prepStmt, name);
}

prepStmtPortal* prepStmtBox::rebindPortal(const std::string& name, const StmtPtr& stmt) {
  // A statement the box no longer holds (deleted, replaced, evicted or cleared) is refused, so no
  // portal is bound to one.
  if (!portals_ || !statements_ || !stmt || !stmt->inBox) return nullptr;
  prepStmtPortal* found = nullptr;
  if (name.empty() && recent_ && recent_->unnamed != nullptr) {
    // The unnamed portal, which nearly every Bind names, without a lookup.
    found = recent_->unnamed;
    if (!found->prepStmt) {
      // Removed (by nearly every Parse into the unnamed statement): its entry is bound anew, as
      // addPortal would make it.
      if (!recent_->unnamedKept) return nullptr;
      recent_->unnamedKept = false;
      use(*stmt);
      found->prepStmt = stmt;
      insertPortalName(*stmt, name);
      found->suspended = false;
      found->binding = ++bindings_;
      return found;
    }
  } else {
    // A portal that does not exist is not made here; rebinding never creates one.
    found = findPortal(name);
    if (found == nullptr) return nullptr;
  }
  use(*stmt);
  prepStmtPortal& p = *found;
  if (p.prepStmt != stmt) {
    // The name moves from the old statement's portals to the new one's, node and all.
    auto node = p.prepStmt && !name.empty() ? p.prepStmt->portals.extract(name) : StrSet::node_type();
    if (node) {
      stmt->portals.insert(std::move(node));
    } else {
      // Also reached when the old set lacks the name: the erase then does nothing and the name is
      // inserted anew.
      if (p.prepStmt) erasePortalName(*p.prepStmt, name);
      insertPortalName(*stmt, name);
    }
    p.prepStmt = stmt;
  }
  p.suspended = false;
  p.binding = ++bindings_;
  return &p;
}

void prepStmtBox::deletePortal(std::string_view name) {
  if (!portals_) return;
  auto it = portals_->find(name);
  // A missing portal, or the kept unnamed entry, is left alone: no removal is counted and no
  // statement is used.
  if (it == portals_->end() || !it->second.prepStmt) return;
  removePortal(it);
}

void prepStmtBox::clear() {
  // Records can outlive the box through their shared pointers, so their portal records and inBox
  // flags are reset before the maps go.
  if (statements_)
    for (auto& [n, w] : *statements_)
      if (w.info) {
        w.info->portals.clear();
        w.info->unnamedPortal = false;
        w.info->inBox = false;
      }
  statements_.reset();
  // One count covers every portal dropped with the map and invalidates all saved getPortal
  // results.
  ++portalRemovals_;
  portals_.reset();
  // The clock, the binding count and the limit survive, so a later add continues the clock and can
  // switch to an LRU again.
  lru_.reset();
  recent_.reset();
}

// One mutex serves every rebuild in the process.
platform::sync::BlockingMutex rebuildMutex;

bool splitStatementText(std::string_view text, uint32_t valueCount, std::vector<prepStmtSubst>& out) {
  out.clear();
  size_t pieceStart = 0;
  bool inside = false;
  uint32_t n = 0;
  // Outside a reference, each '$' closes the literal piece so far, and that piece's param is
  // filled once the digits end. For "($1)", '$' pushes "(", '1' makes n = 1, ')' sets param 1 and
  // starts the next piece there, and the end adds ")" with param 0.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inside) {
      if (c == '$') {
        out.push_back({std::string(text.substr(pieceStart, i - pieceStart)), 0});
        inside = true;
        n = 0;
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      // Checked after every digit. A leading 0 ("$0", "$01") leaves n at 0 and fails, and n can
      // never exceed valueCount.
      if (n == 0 || n > valueCount) return false;
      continue;
    }
    // A '$' after digits, a second '$', or any other byte before a digit fails the whole cut, so
    // "$$" quoting never cuts.
    if (c == '$' || n == 0) return false;
    out.back().param = uint16_t(n);
    inside = false;
    // The byte that ended the reference belongs to the next literal piece.
    pieceStart = i;
  }
  // A text that ends in a reference gets no empty trailing piece: "x = $1" cuts to the single
  // piece {"x = ", 1}.
  if (inside) {
    if (n == 0) return false;
    out.back().param = uint16_t(n);
  } else {
    out.push_back({std::string(text.substr(pieceStart)), 0});
  }
  return true;
}

std::string prepStmtRebuilder::String() {
  platform::sync::MutexLock lock(rebuildMutex);
  std::string out;
  // An empty string is the only sign of failure.
  if (!build(out)) out.clear();
  return out;
}

bool prepStmtRebuilder::build(std::string& out) {
  prepStmtInfo& st = stmt_;
  // A present but empty cut marks a text already found impossible to cut, so the rebuild fails
  // before reading any value.
  if (st.SplitText && st.SplitText->empty()) return false;
  const uint32_t V = cntParamValues_;
  // One format code is read per value: codes[i] belongs to value i.
  if (codes_.size() < V) return false;
  const uint8_t* codes = codes_.data();
  // From the count of values: each value's signed length (-1 is NULL) and bytes, then the count
  // of result format codes and the codes.
  platform::wire::Cursor c(values_);
  // The value count at the front is skipped; cntParamValues_ alone decides how many values are
  // read.
  if (!c.Skip(2)) return false;
  std::vector<std::string> values;
  values.reserve(V);
  for (uint32_t i = 0; i < V; ++i) {
    // What must still follow this value: the later values' length words and the result codes' count.
    const size_t after = 4 * size_t(V - i - 1) + size_t(minLength_ - 2);
    int32_t L = 0;
    // Requiring the later fields' room both before and after the value bytes turns a length that
    // runs into them into a failure instead of a misread.
    if (c.Remaining() < 4 + after || !c.Be32(L)) return false;
    if (L == -1) {
      values.emplace_back("NULL");
      continue;
    }
    std::span<const uint8_t> value;
    // Lengths below -1 fail, as does a value that is cut short.
    if (L < -1 || !c.Bytes(size_t(L), value) || c.Remaining() < after) return false;
    // A value beyond the statement's known OIDs is formatted with OID 0.
    const int32_t oid = i < st.ObjIDs.size() ? st.ObjIDs[i] : 0;
    values.push_back(fmtPostgres(value, codes[i], oid, st.QueryId));
  }
  uint16_t R = 0;
  // The result format codes must fill exactly what is left, two bytes each.
  if (!c.Be16(R) || c.Remaining() != 2 * size_t(R)) return false;

  if (!st.SplitText) {
    std::vector<prepStmtSubst> pieces;
    // The text is cut against this execution's value count. A failure stores an empty cut, so
    // every later rebuild of the statement fails at once.
    if (!splitStatementText(st.Text, V, pieces)) {
      st.SplitText.emplace();
      return false;
    }
    st.SplitText = std::move(pieces);
    st.NumParams.store(V, std::memory_order_relaxed);
  }
  // Each piece contributes its literal text and then, if it names a parameter, that value's
  // formatted text or NULL.
  for (const auto& piece : *st.SplitText) {
    out += piece.text;
    if (piece.param == 0) continue;
    if (piece.param > V + 1) {
      out.clear();
      break;
    }
    if (piece.param <= V) out += values[piece.param - 1];
  }
  return true;
}

}  // namespace zr::agents::proto::pgsql
