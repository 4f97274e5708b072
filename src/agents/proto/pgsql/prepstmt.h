#pragma once
// Prepared statements and portals of one connection, with least-recently-used eviction once a
// connection holds its limit of statements, and the lazily rebuilt text of a bound execution.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/proto/pgsql/event.h"
#include "agents/proto/utils/stringlru/stringlru.h"
#include "platform/strings/strings.h"
#include "platform/sync/lock.h"

namespace zr::agents::proto::pgsql {

inline constexpr uint32_t kNumParamsUnknown = 0xFFFE;   // nothing learned yet
inline constexpr uint32_t kNumParamsUnusable = 0xFFFF;  // no text can be rebuilt
inline constexpr uint32_t kMaxParams = 256;

// One piece of a statement text cut at its parameter references: literal text, then the value of
// parameter `param` (1-based; 0 for none).
struct prepStmtSubst {
  std::string text;
  uint16_t param = 0;
  bool operator==(const prepStmtSubst&) const = default;
};

template <class V>
using StrMap = platform::strings::StringMap<V>;
using StrSet = platform::strings::StringSet;

// Serialises every text rebuild of the process; guards SplitText and the warned-about OIDs.
extern platform::sync::BlockingMutex rebuildMutex;

struct prepStmtInfo {
  uint64_t QueryId = 0;
  // Read and written atomically: the text rebuild stores it on a consumer's task.
  std::atomic<uint32_t> NumParams{kNumParamsUnknown};
  bool DigestTrunc = false;
  // The digester flags the text was digested with.
  uint32_t DigestFlags = 0;
  // The text holds no "/*": its digest takes no tags, whatever the run-time tag lists say.
  bool CommentFree = false;
  std::string Name;
  std::string Verb;
  std::string Digest;
  // Empty when withheld: a text kept here was found free of passwords (a Parse of the same text
  // relies on it).
  std::string Text;
  std::vector<int32_t> ObjIDs;
  std::vector<Tag> Tags;
  // Absent until first cut; present and empty when it cannot be cut.
  std::optional<std::vector<prepStmtSubst>> SplitText GUARDED_BY(rebuildMutex);
  // Names of the box's named portals bound to this statement and whether the unnamed one is
  // (bound anew for nearly every execution, it is kept out of the set), when it last counted as
  // used, and whether the box holds it (connection path only).
  StrSet portals;
  bool unnamedPortal = false;
  uint64_t useClock = 0;
  bool inBox = false;
  // Its node in the box's LRU, once the box keeps one: a use moves it without a lookup by name.
  uint32_t lruNode = 0;

  // Makes a record no one holds any more what a new one is, keeping its buffers' capacity.
  void reset();
  // Whether the record holds more than a pooled one may keep.
  bool holdsLarge() const;
};
using StmtPtr = std::shared_ptr<prepStmtInfo>;

struct prepStmtPortal {
  StmtPtr prepStmt;
  BoundValues values;  // values.valid false when no text can be produced
  bool suspended = false;
  // Which Bind made it (the box's count of Binds): a portal name may stand for another portal by
  // the time an earlier Execute of it is answered.
  uint64_t binding = 0;
};

class prepStmtBox {
 public:
  // A hit counts as a use of the statement. The box's own pointer (a null one for a miss), valid
  // until the next change of the box: a caller that only reads it makes no count change.
  const StmtPtr& getStmt(std::string_view name);
  // getStmt(normalizeName(raw)) for a hit of the last lookups, found by the name as the client
  // sent it (drivers name statements in capitals: no normalised copy is made), and the unnamed
  // statement, whenever there is one; nullptr, nothing done, when the last lookups do not hold it.
  const StmtPtr* recentStmt(std::string_view raw);
  // The statement of that name, without counting a use. Valid until the next change of the box.
  const prepStmtInfo* peekStmt(std::string_view name) const;
  // A hit counts as a use of the portal's statement. Valid until the next change of the box.
  prepStmtPortal* getPortal(std::string_view name) {
    // The unnamed portal, which nearly every Execute names, without a search.
    if (name.empty() && recent_ && recent_->unnamed != nullptr && recent_->unnamed->prepStmt) {
      prepStmtInfo& st = *recent_->unnamed->prepStmt;
      if (st.inBox) use(st);
      return recent_->unnamed;
    }
    return searchPortal(name);
  }
  // Changes whenever a portal is removed: a portal found while it reads the same is still the one
  // its name stands for (a Bind rebinds a portal in place).
  uint64_t portalRemovals() const { return portalRemovals_; }
  // getPortal(name), given found, what it returned for name while portalRemovals() read
  // removals: taken without a search when no portal has been removed since.
  prepStmtPortal* getPortal(std::string_view name, prepStmtPortal* found, uint64_t removals) {
    if (found == nullptr || removals != portalRemovals_) return getPortal(name);
    if (found->prepStmt && found->prepStmt->inBox) use(*found->prepStmt);
    return found;
  }
  void addStmt(const std::string& name, StmtPtr stmt);
  void deleteStmt(std::string_view name);
  void addPortal(const std::string& name, prepStmtPortal portal);
  // An existing portal bound anew to stmt, a statement of the box: what addPortal does up to the
  // values (a use of the statement, not suspended), which the caller then writes into the
  // portal's own buffer. nullptr, and nothing done, when there is no such portal or statement.
  prepStmtPortal* rebindPortal(const std::string& name, const StmtPtr& stmt);
  void deletePortal(std::string_view name);
  // deletePortal("") and deleteStmt(""), what a simple Query does: a box that never held a portal
  // or a statement (a connection of simple queries only) is passed over without a call.
  void deleteUnnamed() {
    if (portals_) deletePortal({});
    if (statements_) deleteStmt({});
  }
  void clear();
  // Statements kept before the least recently used one goes (the decoder's maxPrepStmts).
  void setMaxStatements(uint32_t n) { maxStmts_ = n; }

  size_t statementCount() const { return statements_ ? statements_->size() : 0; }
  size_t portalCount() const { return portals_ ? portals_->size() - (recent_ && recent_->unnamedKept ? 1 : 0) : 0; }
  bool lruMode() const { return lru_ != nullptr; }
  uint64_t clockValue() const { return clock_; }

 private:
  struct wrappedPrepStmtInfo {
    StmtPtr info;
  };
  void use(prepStmtInfo& st) {
    if (lru_) {
      refresh(st);
    } else {
      st.useClock = ++clock_;
    }
  }
  // Only a connection past its limit of statements keeps them in the LRU: out of line, so that
  // the lookups of the others stay small.
  [[gnu::noinline]] void refresh(prepStmtInfo& st);
  // The portal of that name, without counting a use.
  prepStmtPortal* findPortal(std::string_view name);
  // getPortal(name) by findPortal.
  prepStmtPortal* searchPortal(std::string_view name);
  // The statement entry of that name, or nullptr (statements_ is there).
  wrappedPrepStmtInfo* findStmt(std::string_view name) const;
  // What removing a statement from the box does to it and its portals, but for its map entry and
  // the last lookups (forgetRecent).
  void detach(prepStmtInfo& s);
  // The last lookups no longer hold the entry.
  void forgetRecent(const wrappedPrepStmtInfo* w);
  // Takes the portal out of its statement's portal names and out of the box: the unnamed
  // portal, bound anew for nearly every execution, keeps its map entry (with no statement).
  void removePortal(StrMap<prepStmtPortal>::iterator it);
  static void insertPortalName(prepStmtInfo& s, const std::string& name);
  static void erasePortalName(prepStmtInfo& s, const std::string& name);
  void switchToLru();
  // The last lookups, so that a prepared execution (Bind, Execute and its answer) finds its
  // statement and portal without hashing their names: a few statements by their name's last
  // byte and length, and the last portal found with its key in portals_. A deleted statement
  // or portal leaves them.
  struct recentLookups {
    static constexpr size_t kSlots = 8;
    // Entries of statements_ (never one without its statement): a hit takes no count change.
    wrappedPrepStmtInfo* stmts[kSlots] = {};
    const std::string* portalName = nullptr;
    prepStmtPortal* portal = nullptr;
    // The unnamed portal's entry in portals_, once made (entries stay where they are), and whether
    // it is the removed one's.
    prepStmtPortal* unnamed = nullptr;
    bool unnamedKept = false;
    // The unnamed statement's entry in statements_ while there is one, found without hashing.
    wrappedPrepStmtInfo* unnamedStmt = nullptr;
    static size_t slot(std::string_view name) {
      return name.empty() ? 0 : (uint8_t(name.back()) + name.size()) % kSlots;
    }
  };
  void forgetPortal(const prepStmtPortal* p) {
    if (recent_ && recent_->portal == p) recent_->portal = nullptr, recent_->portalName = nullptr;
  }

  // Made on first use: a connection without prepared statements holds none of them.
  std::unique_ptr<StrMap<wrappedPrepStmtInfo>> statements_;
  std::unique_ptr<StrMap<prepStmtPortal>> portals_;
  std::unique_ptr<utils::stringlru::Lru> lru_;
  std::unique_ptr<recentLookups> recent_;
  uint64_t clock_ = 0;
  uint64_t bindings_ = 0;
  uint64_t portalRemovals_ = 0;
  uint32_t maxStmts_ = 2000;
};

// Cuts text at its $n references for a rebuild with valueCount values; false when it cannot be
// cut ($0, leading zeros, $ without digits, back-to-back references, references above the count).
bool splitStatementText(std::string_view text, uint32_t valueCount, std::vector<prepStmtSubst>& out);

// The text of one execution of a bound statement: the statement text with the Bind's values
// written in as literals. An event keeps its Bind's values and makes the text with this the first
// time a consumer asks (once per event); every rebuild of the process holds rebuildMutex.
class prepStmtRebuilder {
 public:
  prepStmtRebuilder(prepStmtInfo& stmt, std::span<const uint8_t> fmtCodes, std::span<const uint8_t> values,
                    uint16_t cntParamValues)
      : stmt_(stmt), codes_(fmtCodes), values_(values), cntParamValues_(cntParamValues) {}
  // The text, or empty when the values do not read well or the statement text cannot be cut.
  std::string String();

 private:
  bool build(std::string& out) REQUIRES(rebuildMutex);

  prepStmtInfo& stmt_;
  std::span<const uint8_t> codes_;
  std::span<const uint8_t> values_;
  static constexpr int64_t minLength_ = 4;  // value count and result-format count
  uint16_t cntParamValues_ = 0;
};

}  // namespace zr::agents::proto::pgsql
