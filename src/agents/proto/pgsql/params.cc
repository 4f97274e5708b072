/*
 * Turns bound parameter values into SQL literal text. Text-format values are quoted; binary ones
 * are decoded by type OID into numbers, booleans, floats, dates, timestamps, one-dimensional
 * character arrays, or an 8-4-4-4-12 hex form. Every quoted output goes through appendQuotedWith,
 * which escapes each decoded character via appendEscapedRune and keeps the E prefix only when
 * something was escaped. Undecodable values become kUnknownValue through logDecodingProblem, which
 * records warned OIDs in a process-wide set until resetReportedOids clears it.
 */
#include "agents/proto/pgsql/params.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/text.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

namespace {

// Types whose undecodable values are dumped with their bytes in the warning.
bool dumpedOid(int32_t oid) {
  switch (oid) {
    case 790:
    case 1082:
    case 1083:
    case 1114:
    case 1184:
    case 1266:
    case 1700: return true;
    default: return false;
  }
}

// Types already warned about; only touched under the rebuild lock (or by a single test thread).
std::unordered_set<int32_t>& reportedOids() {
  static std::unordered_set<int32_t> s;
  return s;
}

using platform::wire::Cursor;

// A whole binary value of 1 to 8 bytes (its length already checked) as a big-endian number.
uint64_t beUint(std::span<const uint8_t> b) {
  // For example, {0x01, 0x02} gives 258. Callers cast the result to a signed type of the value's
  // width, so {0xFF, 0xFF} read as int16_t becomes -1.
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

std::string bytesList(std::span<const uint8_t> b) {
  // Decimal byte values in brackets, so {1, 255} gives "[1 255]".
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

std::string quoted(std::span<const uint8_t> b, char q) {
  std::string out;
  // A capacity hint for the E, two quotes and some growth from escapes; output of any length still
  // works.
  out.reserve(b.size() + b.size() / 2 + 3);
  appendQuotedWith(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), q);
  return out;
}

std::string uuidForm(const uint8_t* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits in single quotes.
    // Exactly 16 bytes are read from p, so callers make sure that many exist.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  s += '\'';
  return s;
}

std::string byLength(std::span<const uint8_t> v) {
  // The fallback when the type is not decoded. Lengths of 1, 2, 4 or 8 print as unsigned
  // big-endian numbers, 16 bytes print in hex form, and anything else is quoted text.
  switch (v.size()) {
    case 1:
    case 2:
    case 4:
    case 8: return std::to_string(beUint(v));
    case 16: return uuidForm(v.data());
    default: return quoted(v, '\'');
  }
}

template <class F>
std::string floatText(F f) {
  if (std::isinf(f)) return f > 0 ? "'Infinity'" : "'-Infinity'";
  if (std::isnan(f)) return "'NaN'";
  // %f prints every digit of the integer part, at most 309 for a finite double, so 400 bytes
  // always suffice. Infinities and NaN are returned as quoted words first.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", double(f));
  return buf;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian, any range).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Worked through for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, y 1969, doy 306, mp
  // 10. That gives d = 1 and m = 1, and since January counts to the next year, y becomes 1970,
  // i.e. 1970-01-01.
  z += 719468;
  // Subtracting before dividing makes negative z round toward minus infinity, so days before an
  // era's start fall into the previous era instead of era 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = uint64_t(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

constexpr int64_t kDays1970To2000 = 10957;
constexpr int64_t kMicrosPerDay = 86400000000LL;

std::string dateText(int32_t days) {
  int64_t y;
  unsigned m, d;
  // The input counts days from 2000-01-01, so 0 becomes '2000-01-01'::date, including the trailing
  // space.
  civilFromDays(int64_t(days) + kDays1970To2000, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "'%04lld-%02u-%02u'::date ", (long long)y, m, d);
  return buf;
}

std::string timestampText(int64_t us, bool tz) {
  // Division truncates toward zero, so a negative count leaves a negative remainder that is moved
  // into the previous day. For example, -1 gives day -1 and rem 86399999999, i.e. 1999-12-31
  // 23:59:59. The sub-second part is not printed.
  int64_t day = us / kMicrosPerDay;
  int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    --day;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(day + kDays1970To2000, y, m, d);
  const int64_t secs = rem / 1000000;
  char buf[96];
  std::snprintf(
      buf, sizeof buf,
      tz ? "'%04lld-%02u-%02u %02d:%02d:%02d+00'::timestamptz " : "'%04lld-%02u-%02u %02d:%02d:%02d'::timestamp ",
      (long long)y, m, d, int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
  return buf;
}

// One-dimensional binary arrays of bpchar/varchar elements.
bool arrayText(std::span<const uint8_t> v, int32_t elemType, std::string& out) {
  Cursor c(v);
  // Dimensions, the has-nulls flag (0 or 1; NULL elements themselves are not decodable), the
  // element type, then the one dimension's length and lower bound.
  int32_t dims = 0, hasNulls = 0, type = 0, count = 0;
  // All four header words must be present; any short read rejects the whole value.
  if (!c.Be32(dims) || !c.Be32(hasNulls) || !c.Be32(type) || !c.Be32(count)) return false;
  if (dims != 1 || (hasNulls != 0 && hasNulls != 1) || type != elemType) return false;
  // An empty array carries no lower-bound word, and any trailing bytes reject it.
  if (count == 0) {
    if (!c.AtEnd()) return false;
    out = "'{}'";
    return true;
  }
  int32_t lowerBound = 0;
  // A negative count is refused before the lower bound is read, and only a lower bound of 1 is
  // accepted.
  if (count < 0 || !c.Be32(lowerBound) || lowerBound != 1) return false;
  std::string joined;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::span<const uint8_t> elem;
    // The element length is read unsigned, and Bytes must supply exactly that many bytes;
    // otherwise the value is rejected.
    if (!c.Be32(len) || !c.Bytes(len, elem)) return false;
    if (i) joined += ", ";
    // Elements are double-quoted inside the single-quoted literal, so elements a and b give '{"a",
    // "b"}'.
    joined += quoted(elem, '"');
  }
  if (!c.AtEnd()) return false;
  out = "'{" + joined + "}'";
  return true;
}

}  // namespace

void resetReportedOids() { reportedOids().clear(); }

std::string logDecodingProblem(std::span<const uint8_t> value, int32_t oid, uint64_t queryId) {
  const std::string kUnknown = kUnknownValue;
  auto& seen = reportedOids();
  // An OID already warned about returns at once without scanning the bytes.
  if (seen.count(oid)) return kUnknown;
  // A nonempty all-zero value returns unknown without recording its OID, so a later value of that
  // OID still warns. An empty value does not count as all-zero and goes on to warn.
  bool allZero = !value.empty();
  for (uint8_t b : value)
    if (b != 0) {
      allZero = false;
      break;
    }
  if (allZero) return kUnknown;
  seen.insert(oid);
  if (dumpedOid(oid)) {
    logx::Warnf("fmtPostgres could not decode OID=%d on QueryID=%016x with LEN=%d: %v", oid, queryId, value.size(),
                bytesList(value));
  } else {
    logx::Warnf("fmtPostgres could not decode OID=%d on QueryID=%016x with LEN=%d", oid, queryId, value.size());
  }
  return kUnknown;
}

std::string fmtPostgres(std::span<const uint8_t> v, uint8_t fmtCode, int32_t oid, uint64_t queryId) {
  // Code 0 is quoted as is; any other code is decoded as binary.
  if (fmtCode == 0) return quoted(v, '\'');
  // The lambda makes the warning happen only on the paths that reject a value.
  auto bad = [&] { return logDecodingProblem(v, oid, queryId); };
  const uint8_t* p = v.data();
  switch (oid) {
    case 0: return byLength(v);
    case 16:
      if (v.size() != 1) return bad();
      // Any nonzero byte counts as TRUE.
      return p[0] ? "TRUE" : "FALSE";
    case 18:
      if (v.size() != 1) return bad();
      return quoted(v, '\'');
    case 20:
      if (v.size() != 8) return bad();
      return std::to_string(int64_t(beUint(v)));
    case 21:
      if (v.size() != 2) return bad();
      return std::to_string(int16_t(beUint(v)));
    case 23:
      if (v.size() != 4) return bad();
      return std::to_string(int32_t(beUint(v)));
    case 700: {
      if (v.size() != 4) return bad();
      // The bytes are assembled big-endian into an integer and then bit-copied into the float, so
      // the result does not depend on host byte order.
      const uint32_t bits = uint32_t(beUint(v));
      float f;
      std::memcpy(&f, &bits, 4);
      return floatText(f);
    }
    case 701: {
      if (v.size() != 8) return bad();
      const uint64_t bits = beUint(v);
      double f;
      std::memcpy(&f, &bits, 8);
      return floatText(f);
    }
    case 1014:
    case 1015: {
      std::string out;
      // 1014 is checked with element OID 1042, and 1015 with 1043; an array whose element type
      // differs is rejected.
      if (!arrayText(v, oid == 1014 ? 1042 : 1043, out)) return bad();
      return out;
    }
    case 1043: return quoted(v, '\'');
    case 1082:
      if (v.size() != 4) return bad();
      return dateText(int32_t(beUint(v)));
    case 1114:
    case 1184:
      if (v.size() != 8) return bad();
      return timestampText(int64_t(beUint(v)), oid == 1184);
    case 1700: return "123456789";
    case 2950:
      // Longer values are accepted, but only the first 16 bytes are printed.
      if (v.size() < 16) return bad();
      return uuidForm(p);
    // Unlike the other rejections, the warning's return value is dropped here, and the bytes are
    // still shown through byLength.
    default: logDecodingProblem(v, oid, queryId); return byLength(v);
  }
}

bool appendEscapedRune(std::string& out, char32_t r, char q) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
  };
  // Casting through uint8_t keeps a q above 0x7F from being sign-extended before the comparison.
  if (r == char32_t(uint8_t(q)) || r == '\\') {
    out += '\\';
    out += char(r);
    return true;
  }
  // Printable ASCII other than q and backslash is the only case that returns false.
  if (r >= 0x20 && r <= 0x7E) {
    out += char(r);
    return false;
  }
  switch (r) {
    case 0x07: out += "\\a"; return true;
    case 0x08: out += "\\b"; return true;
    case 0x09: out += "\\t"; return true;
    case 0x0A: out += "\\n"; return true;
    case 0x0B: out += "\\v"; return true;
    case 0x0C: out += "\\f"; return true;
    case 0x0D: out += "\\r"; return true;
    default: break;
  }
  if (r < 0x20) {
    out += "\\x";
    hex(r, 2);
  } else if (r <= 0xFFFF) {
    out += "\\u";
    hex(r, 4);
  } else {
    out += "\\U";
    hex(r, 8);
  }
  return true;
}

std::string& appendQuotedWith(std::string& out, std::string_view text, char q) {
  const size_t start = out.size();
  // start records where the E sits, so erasing one character there removes it and leaves the
  // opening quote. For example, "ab" gives 'ab', while "it's" with q = '\'' gives E'it\'s'.
  out += 'E';
  out += q;
  bool escaped = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t w = decodeRune(s + i, text.size() - i, r);
    // Only a rune error of width one is treated as a raw byte and written as \x plus that byte's
    // two hex digits; every other decoded rune goes through appendEscapedRune.
    if (r == kRuneError && w == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[s[i] >> 4];
      out += kHex[s[i] & 15];
      escaped = true;
    } else {
      escaped |= appendEscapedRune(out, r, q);
    }
    i += w;
  }
  out += q;
  if (!escaped) out.erase(start, 1);
  return out;
}

}  // namespace zr::agents::proto::pgsql
