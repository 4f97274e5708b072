/*
 * Renders Go-style format strings and Print/Println operand lists by appending to a caller's
 * std::string. Each detail entry point builds a Printer bound to that string. Printf scans the
 * format and parses flags, argument indexes, width and precision into f_, then hands each operand
 * to PrintArg. PrintArg dispatches on Arg::kind to the Fmt* helpers, which build the text and
 * apply width through Pad or PadNoZero. f_ is reset before each directive, so PrintFn callbacks
 * reached through Put, PutArg and PutText see the flags of the verb being printed. erroring_ is
 * set while a "%!verb(type=value)" report is written, so nested values print their raw form there.
 */
#include "platform/gofmt/gofmt.h"

#include <algorithm>

#include "platform/gofmt/strconv.h"

namespace zr::platform::gofmt {

using detail::Arg;
using detail::Kind;

namespace {

// Index 16 holds the prefix letter, so digits[16] yields the x or X whose case matches the hex
// digits beside it.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";
constexpr std::string_view kNil = "<nil>";
constexpr int kMaxNum = 1000000;  // widths and precisions beyond this are not numbers

// Per-directive state, reset with Flags{} before each directive; wid and prec mean something only
// when their *_present flag is set.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // plus_v and sharp_v are set only by PrintVerbArg for verb 'v', after it clears plus and sharp.
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

}  // namespace

// Holds a reference to the output string, so a Printer must not outlive it; the entry points
// create one per call.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Printf(std::string_view format, const Arg* args, size_t n);
  void PrintAll(const Arg* args, size_t n, bool line);
  void PrintArg(const Arg& a, int verb);
  void Text(std::string_view s, int verb) { FmtString(s, verb, nullptr); }
  void Raw(std::string_view s) { out_ += s; }

 private:
  // A width smaller than the text gives a non-positive n, which writes nothing.
  void Padding(int n) {
    if (n > 0) out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s);
  // Clears the zero flag only for this call, so fill is spaces; the caller's flags come back
  // unchanged.
  void PadNoZero(std::string_view s) {
    const bool z = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = z;
  }
  void FmtInteger(uint64_t u, int base, bool is_signed, int verb, const char* digits);
  // The 'v' verb keeps FmtInteger from adding the 0o prefix, and sharp is overridden only for this
  // call.
  void Fmt0x64(uint64_t v, bool leading0x) {
    const bool s = f_.sharp;
    f_.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLower);
    f_.sharp = s;
  }
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int bits, int verb, int prec);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtString(std::string_view s, int verb, const Arg* bad);
  void FmtBytes(const Arg& a, int verb);
  void FmtIntArg(const Arg& a, uint64_t v, bool is_signed, int verb);
  void FmtFloatArg(const Arg& a, int bits, int verb);
  void FmtPointer(const Arg& a, int verb);
  void BadVerb(const Arg* a, int verb);
  // %#v and %+v are their own modes, not the '#' and '+' flags.
  void PrintVerbArg(const Arg& a, int verb) {
    // With the flags cleared, the numeric formatters add no sign or prefix, so %+v of 5 prints
    // "5".
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    PrintArg(a, verb);
  }
  // Verbs decoded from the format may be non-ASCII runes, so they are echoed as UTF-8.
  void PutVerb(int verb) { AppendRune(out_, static_cast<char32_t>(verb)); }
  void ArgNumber(int& arg_num, std::string_view format, size_t& i, size_t n, bool& found);
  bool IntFromArg(const Arg* args, size_t n, int& arg_num, int& out);

  std::string& out_;
  Flags f_;
  // True only while BadVerb or the kCustom report writes "%!verb(...)"; durations and named
  // integers then print their numbers.
  bool erroring_ = false;
  // Set by any '[' index in the format; it suppresses the EXTRA report at the end of Printf.
  bool reordered_ = false;
  // Reset before each directive; cleared when an index is out of range or stands where a literal
  // width or precision follows it.
  bool good_arg_num_ = true;
};

namespace {

// Views p as n bytes; used for kString, kBytes and kError operands.
std::string_view Str(const Arg& a) { return {static_cast<const char*>(a.p), a.n}; }

// Keeps the first n runes: an ASCII byte advances by one, others by their decoded size. For
// example, "héllo" with n=2 keeps "hé", which is 3 bytes. n<=0 keeps nothing.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); k++) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return s.substr(0, i);
}

// Parses a decimal number in format[i, end); i ends past the digits.
bool ParseNum(std::string_view format, size_t& i, size_t end, int& num) {
  num = 0;
  bool isnum = false;
  for (; i < end && format[i] >= '0' && format[i] <= '9'; i++) {
    // The bound is checked before each new digit, so "%99999999d" stops at the eighth digit (num
    // 9999999). i then jumps to end and the rest of the range is consumed.
    if (num > kMaxNum) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    isnum = true;
  }
  return isnum;
}

}  // namespace

// Width counts runes, not bytes; minus puts the fill on the right.
void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_ += s;
    return;
  }
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    Padding(width);
    out_ += s;
  } else {
    out_ += s;
    Padding(width);
  }
}

// Writes digits right to left from the end of buf, then prepends zero fill, prefix and sign.
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, int verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Two's complement negation, so INT64_MIN becomes 1<<63 without overflow.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but padding.
    if (prec == 0 && u == 0) {
      const bool z = f_.zero;
      f_.zero = false;
      Padding(f_.wid);
      f_.zero = z;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // With zero fill and no precision, the width becomes a minimum digit count, so zeros land
    // after the sign. For example, %05d of -42 gives prec 4 and "-0042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  // 68 bytes hold 64 binary digits plus prefix and sign. A larger precision or width switches to a
  // heap buffer of their maximum plus 68.
  char small[68];
  std::string big;
  char* buf = small;
  size_t size = sizeof small;
  if (static_cast<size_t>(prec) + 4 > size || static_cast<size_t>(f_.wid) + 4 > size) {
    size = static_cast<size_t>(std::max(prec, f_.wid)) + 68;
    big.resize(size);
    buf = big.data();
  }
  size_t i = size;
  switch (base) {
    case 10:
      do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      } while (u > 0);
      break;
    case 16:
      do {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      } while (u > 0);
      break;
    case 8:
      do {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      } while (u > 0);
      break;
    default:
      do {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      } while (u > 0);
      break;
  }
  while (i > 0 && static_cast<size_t>(prec) > size - i) buf[--i] = '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal # adds a 0 only when the digits don't already start with one, for example for
        // value 0 or zero-filled output.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default: break;
    }
  }
  // 'O' gets 0o whether or not # is set.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero fill has already been applied through prec, so any remaining width is filled with spaces.
  PadNoZero(std::string_view(buf + i, size - i));
}

void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  char hex[16];
  int n = 0;
  // The n==0 test makes value 0 produce one digit; hex[16] holds all 16 nibbles of a 64-bit value.
  for (uint64_t v = u; n == 0 || v > 0; v >>= 4) hex[n++] = kUpper[v & 0xF];
  // At least 4 digits, or the precision if larger: 0x41 with # gives "U+0041 'A'", and 0x1F600
  // gives "U+1F600".
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  if (prec > n) s.append(static_cast<size_t>(prec - n), '0');
  while (n > 0) s += hex[--n];
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  PadNoZero(s);
}

void Printer::FmtC(uint64_t c) {
  // Values beyond kMaxRune print as kRuneError; Pad lets the zero flag fill with '0'.
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  // # with a printable rune uses bare single quotes; otherwise AppendQuoteRune escapes it, taking
  // the plus flag.
  if (f_.sharp && IsPrint(r)) {
    s += '\'';
    AppendRune(s, r);
    s += '\'';
  } else {
    AppendQuoteRune(s, r, f_.plus);
  }
  Pad(s);
}

void Printer::FmtFloat(double v, int bits, int verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // The buffer is seeded with "+". If AppendFloat wrote its own sign, the seed is dropped below,
  // so s starts with exactly one sign.
  std::string num = "+";
  AppendFloat(num, v, static_cast<char>(verb), prec, bits);
  std::string_view s = num;
  if (s[1] == '-' || s[1] == '+') {
    s.remove_prefix(1);
  }
  // s views num, so writing through num turns the sign s shows into a blank.
  if (f_.space && s[0] == '+' && !f_.plus) num[s.data() - num.data()] = ' ';
  // After the sign, 'I' or 'N' marks Inf or NaN.
  if (s[1] == 'I' || s[1] == 'N') {
    // Infinities and NaN are never zero padded; NaN has no sign unless asked for.
    if (s[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    PadNoZero(s);
    return;
  }
  // digits counts the significant digits still owed; %e and %f owe none and only gain a point. For
  // example, %#g of 1.0: digits starts at 6, "+1" uses one, and the point plus five zeros give
  // "+1.00000".
  if (f_.sharp && verb != 'b') {
    // A decimal point always; %#g also keeps trailing zeros up to its precision.
    const bool hex = verb == 'x' || verb == 'X';
    int digits = (verb == 'g' || verb == 'G' || hex) ? (prec < 0 ? 6 : prec) : 0;
    std::string t(s);
    std::string tail;
    // The exponent is split off so the point and zeros go into the mantissa, then reattached.
    const size_t epos = t.find_first_of(hex ? "pP" : "eE");
    if (epos != std::string::npos) {
      tail = t.substr(epos);
      t.resize(epos);
    }
    bool has_point = false;
    bool nonzero = false;
    for (size_t k = 1; k < t.size(); k++) {
      if (t[k] == '.') {
        has_point = true;
        continue;
      }
      nonzero = nonzero || t[k] != '0';
      if (nonzero) digits--;
    }
    if (!has_point) {
      // A lone "0" mantissa counts as one significant digit.
      if (t.size() == 2 && t[1] == '0') digits--;
      t += '.';
    }
    if (digits > 0) t.append(static_cast<size_t>(digits), '0');
    t += tail;
    num = std::move(t);
    s = num;
  }
  // The sign is kept when plus is set or it is '-' or a blank. For example, %08.2f of -3.5:
  // "-3.50" has 5 chars, giving "-0003.50".
  if (f_.plus || s[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(s.size())) {
      out_ += s[0];
      Padding(f_.wid - static_cast<int>(s.size()));
      out_ += s.substr(1);
      return;
    }
    Pad(s);
    return;
  }
  Pad(s.substr(1));
}

void Printer::FmtS(std::string_view s) {
  // Precision truncates by runes before padding.
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  Pad(s);
}

void Printer::FmtQ(std::string_view s) {
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  std::string q;
  // Backquotes are used only when CanBackquote accepts s; otherwise AppendQuote escapes, taking
  // the plus flag.
  if (f_.sharp && CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
  } else {
    q.reserve(s.size() + 2);
    AppendQuote(q, s, f_.plus);
  }
  Pad(q);
}

// The output width is computed first so padding can precede the bytes without a temporary string.
// For example, "% #x" of "ab": 2*2=4, doubled to 8 for per-byte 0x, plus 1 separator, gives "0x61
// 0x62" (9).
void Printer::FmtSbx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) length = static_cast<size_t>(f_.prec);
  size_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;  // every byte gets its own 0x
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // An empty input prints only the width's fill.
    if (f_.wid_present) Padding(f_.wid);
    return;
  }
  const int pad = f_.wid_present && static_cast<size_t>(f_.wid) > width ? f_.wid - static_cast<int>(width) : 0;
  if (!f_.minus) Padding(pad);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (size_t k = 0; k < length; k++) {
    if (f_.space && k > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[k]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.minus) Padding(pad);
}

// bad is the operand named in a wrong-verb report; Text passes nullptr.
void Printer::FmtString(std::string_view s, int verb, const Arg* bad) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's': FmtS(s); return;
    case 'x': FmtSbx(s, kLower); return;
    case 'X': FmtSbx(s, kUpper); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(bad, verb); return;
  }
}

// s, x, X and q treat the bytes as a string; other verbs print "[..]" with each byte as a uint8
// operand.
void Printer::FmtBytes(const Arg& a, int verb) {
  const std::string_view b = Str(a);
  switch (verb) {
    case 's': FmtS(b); return;
    case 'x': FmtSbx(b, kLower); return;
    case 'X': FmtSbx(b, kUpper); return;
    case 'q': FmtQ(b); return;
    default: break;
  }
  // Other verbs apply to each byte as a uint8.
  out_ += '[';
  Arg e{};
  e.kind = Kind::kUint;
  e.name = &detail::TypeName<uint8_t>;
  for (size_t k = 0; k < b.size(); k++) {
    if (k > 0) out_ += ' ';
    e.u = static_cast<unsigned char>(b[k]);
    // v and d go straight to decimal, so %#v of bytes {1,2} prints "[1 2]" rather than hex.
    if (verb == 'v' || verb == 'd') {
      FmtInteger(e.u, 10, false, verb, kLower);
    } else {
      PrintArg(e, verb);
    }
  }
  out_ += ']';
}

void Printer::FmtIntArg(const Arg& a, uint64_t v, bool is_signed, int verb) {
  switch (verb) {
    case 'v':
      // %#v prints unsigned values as 0x hex; signed values stay decimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLower);
      }
      return;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLower); return;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLower); return;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLower); return;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLower); return;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpper); return;
    // c, q and U treat the value as a code point.
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(&a, verb); return;
  }
}

void Printer::FmtFloatArg(const Arg& a, int bits, int verb) {
  switch (verb) {
    // Precision -1 asks AppendFloat for the shortest form; f, F, e and E default to 6 digits; bits
    // 32 formats as float32.
    case 'v': FmtFloat(a.f, bits, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(a.f, bits, verb, -1); return;
    case 'f':
    case 'F':
    case 'e':
    case 'E': FmtFloat(a.f, bits, verb, 6); return;
    default: BadVerb(&a, verb); return;
  }
}

// For %p and a non-null %v, the 0x prefix appears unless # is set; integer verbs format the
// address as unsigned.
void Printer::FmtPointer(const Arg& a, int verb) {
  const auto u = reinterpret_cast<uintptr_t>(a.p);
  switch (verb) {
    case 'v':
      if (u == 0) {
        PadNoZero(kNil);
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p': Fmt0x64(u, !f_.sharp); return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtIntArg(a, u, false, verb); return;
    default: BadVerb(&a, verb); return;
  }
}

void Printer::BadVerb(const Arg* a, int verb) {
  // Nested durations and named integers print their numbers while this is set; a null or kNil
  // operand prints as "<nil>" inside the parentheses.
  erroring_ = true;
  out_ += "%!";
  PutVerb(verb);
  out_ += '(';
  if (a != nullptr && a->kind != Kind::kNil) {
    if (a->name != nullptr) a->name(out_);
    out_ += '=';
    PrintArg(*a, 'v');
  } else {
    out_ += kNil;
  }
  out_ += ')';
  erroring_ = false;
}

// Order matters: nil first, then %T for any kind, then %p for non-pointers, then the per-kind
// formatters.
void Printer::PrintArg(const Arg& a, int verb) {
  if (a.kind == Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad(kNil);
    } else {
      BadVerb(nullptr, verb);
    }
    return;
  }
  if (verb == 'T') {
    std::string t;
    if (a.name != nullptr) a.name(t);
    FmtS(t);
    return;
  }
  if (verb == 'p' && a.kind != Kind::kPointer) {
    BadVerb(&a, verb);
    return;
  }
  switch (a.kind) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.b ? "true" : "false");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::kInt: FmtIntArg(a, static_cast<uint64_t>(a.i), true, verb); return;
    case Kind::kUint: FmtIntArg(a, a.u, false, verb); return;
    case Kind::kFloat32: FmtFloatArg(a, 32, verb); return;
    case Kind::kFloat64: FmtFloatArg(a, 64, verb); return;
    case Kind::kString: FmtString(Str(a), verb, &a); return;
    case Kind::kBytes: FmtBytes(a, verb); return;
    case Kind::kDuration:
      // Text verbs print the Duration string, so 1500000000 ns prints as "1.5s"; other verbs, and
      // any verb inside an error report, print the nanosecond count.
      if (detail::IsTextVerb(verb) && !erroring_) {
        FmtString(FormatDuration(Duration(a.i)), verb, &a);
      } else {
        FmtIntArg(a, static_cast<uint64_t>(a.i), true, verb);
      }
      return;
    case Kind::kError:
      // %w prints like %v.
      if (verb == 'w') verb = 'v';
      if (detail::IsTextVerb(verb)) {
        FmtString(Str(a), verb, &a);
      } else {
        // Go prints the error's inner struct: &{text} with the verb applied to the text.
        out_ += "&{";
        Arg s = a;
        s.kind = Kind::kString;
        s.name = &detail::TypeName<std::string>;
        FmtString(Str(s), verb, &s);
        out_ += '}';
      }
      return;
    case Kind::kPointer:
      // A null pointer to a type with String()/Error() (sub 1) prints "<nil>" under text verbs
      // instead of 0x0.
      if (a.p == nullptr && a.sub == 1 && detail::IsTextVerb(verb)) {
        PadNoZero(kNil);
        return;
      }
      FmtPointer(a, verb);
      return;
    case Kind::kCustom: {
      // Inside "%!verb(type=value)" Go shows a named integer's value, not its String().
      if (!(erroring_ && a.sub != 0) && a.fn(*this, a.p, verb)) return;
      // fn declined the verb, or we are inside an error report; sub 1 marks a signed value and 2
      // an unsigned one.
      if (a.sub != 0) {
        // A named integer with String(): number verbs print the value.
        FmtIntArg(a, static_cast<uint64_t>(a.n), a.sub == 1, verb);
        return;
      }
      // Any other kCustom that declines the verb is reported, with fn's %v rendering as the value.
      erroring_ = true;
      out_ += "%!";
      PutVerb(verb);
      out_ += '(';
      if (a.name != nullptr) a.name(out_);
      out_ += '=';
      a.fn(*this, a.p, 'v');
      out_ += ')';
      erroring_ = false;
      return;
    }
    case Kind::kNil: return;
  }
}

// Reads "[n]" at i. A well-formed, in-range index sets arg_num to n-1 and found. Otherwise
// good_arg_num_ is cleared, and found tells whether the brackets held a plain number. For example,
// "[2]d" with three args advances i by 3 and selects index 1; a '[' with no ']' skips only the
// '['.
void Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i, size_t n, bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return;
  reordered_ = true;
  // "[n]" with n one-based.
  std::string_view f = format.substr(i);
  bool ok = false;
  int index = 0;
  size_t wid = 1;
  if (f.size() >= 3) {
    for (size_t k = 1; k < f.size(); k++) {
      if (f[k] == ']') {
        size_t j = 1;
        int num = 0;
        const bool isnum = ParseNum(f, j, k, num);
        wid = k + 1;
        if (isnum && j == k) {
          ok = true;
          index = num - 1;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && static_cast<size_t>(index) < n) {
    arg_num = index;
    found = true;
    return;
  }
  good_arg_num_ = false;
  found = ok;
}

// Consumes one operand for '*'. It accepts signed, unsigned and named integers within ±kMaxNum;
// anything else yields 0 and false, though the operand is still consumed.
bool Printer::IntFromArg(const Arg* args, size_t n, int& arg_num, int& out) {
  out = 0;
  if (static_cast<size_t>(arg_num) >= n) return false;
  const Arg& a = args[arg_num++];
  bool ok = false;
  const bool named = a.kind == Kind::kCustom && a.sub != 0;
  if (a.kind == Kind::kInt || (named && a.sub == 1)) {
    const int64_t v = named ? static_cast<int64_t>(a.n) : a.i;
    if (v >= -kMaxNum && v <= kMaxNum) {
      out = static_cast<int>(v);
      ok = true;
    }
  } else if (a.kind == Kind::kUint || named) {
    const uint64_t v = named ? a.n : a.u;
    if (v <= static_cast<uint64_t>(kMaxNum)) {
      out = static_cast<int>(v);
      ok = true;
    }
  }
  if (!ok) out = 0;
  return ok;
}

// Per directive: literal text up to '%', then flags, an index, width, '.' and precision, another
// index, and the verb.
void Printer::Printf(std::string_view format, const Arg* args, size_t n) {
  const size_t end = format.size();
  int arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t lasti = i;
    i = format.find('%', i);
    if (i == std::string_view::npos) i = end;
    if (i > lasti) out_.append(format.data() + lasti, i - lasti);
    if (i >= end) break;
    i++;  // past '%'
    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; i++) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '0' after '-' is ignored, and '-' clears it, so "-0" and "0-" both left-justify with
        // spaces.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: a lower-case verb with no width, precision or index.
        if (c >= 'a' && c <= 'z' && static_cast<size_t>(arg_num) < n) {
          PrintVerbArg(args[arg_num], c);
          arg_num++;
          i++;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    // after_index records whether an explicit index came just before, since Go reports BADINDEX
    // for a literal width or precision after one.
    ArgNumber(arg_num, format, i, n, after_index);
    if (i < end && format[i] == '*') {
      i++;
      f_.wid_present = IntFromArg(args, n, arg_num, f_.wid);
      if (!f_.wid_present) out_ += "%!(BADWIDTH)";
      // A negative '*' width left-justifies: %*d with -4 and 7 gives "7   ".
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }
    // A '.' that ends the format is not a precision; it is read as the verb.
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(arg_num, format, i, n, after_index);
      if (i < end && format[i] == '*') {
        i++;
        f_.prec_present = IntFromArg(args, n, arg_num, f_.prec);
        // A negative '*' precision is treated as absent and reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec);
        // A '.' with no digits means precision 0, so %.f of 2.7 prints "3".
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    // An index may also stand just before the verb.
    if (!after_index) ArgNumber(arg_num, format, i, n, after_index);
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    int verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A non-ASCII verb is decoded as a whole rune so it is consumed fully and echoed intact in
    // error texts.
    if (verb >= 0x80) {
      DecodedRune r = DecodeRune(format.substr(i));
      verb = static_cast<int>(r.rune);
      size = r.size;
    }
    i += size;
    if (verb == '%') {
      out_ += '%';  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      out_ += "%!";
      PutVerb(verb);
      out_ += "(BADINDEX)";
    } else if (static_cast<size_t>(arg_num) >= n) {
      out_ += "%!";
      PutVerb(verb);
      out_ += "(MISSING)";
    } else {
      PrintVerbArg(args[arg_num], verb);
      arg_num++;
    }
  }
  // Unused operands are listed only when no explicit index was used; flags are reset so they print
  // as plain %v. For example, "%d" with 1 and "a" gives `1%!(EXTRA string=a)`.
  if (!reordered_ && static_cast<size_t>(arg_num) < n) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = static_cast<size_t>(arg_num); k < n; k++) {
      if (k > static_cast<size_t>(arg_num)) out_ += ", ";
      const Arg& a = args[k];
      if (a.kind == Kind::kNil) {
        out_ += kNil;
      } else {
        if (a.name != nullptr) a.name(out_);
        out_ += '=';
        PrintArg(a, 'v');
      }
    }
    out_ += ')';
  }
}

void Printer::PrintAll(const Arg* args, size_t n, bool line) {
  bool prev_string = false;
  for (size_t k = 0; k < n; k++) {
    f_ = Flags{};
    const bool is_string = args[k].kind == Kind::kString;
    // Print adds a blank only between two non-string operands, while Println always adds one. For
    // example, Print of 1, 2, "x", 3 gives "1 2x3".
    if (k > 0 && (line || (!is_string && !prev_string))) out_ += ' ';
    PrintArg(args[k], 'v');
    prev_string = is_string;
  }
  if (line) out_ += '\n';
}

namespace detail {

// Output is appended to out, not written over it.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n) {
  Printer p(out);
  p.Printf(format, args, n);
}

void Print(std::string& out, const Arg* args, size_t n) {
  Printer p(out);
  p.PrintAll(args, n, false);
}

void Println(std::string& out, const Arg* args, size_t n) {
  Printer p(out);
  p.PrintAll(args, n, true);
}

// Adapters through which header PrintFn templates reach the private Printer.
void Put(Printer& p, std::string_view raw) { p.Raw(raw); }
void PutArg(Printer& p, const Arg& a, int verb) { p.PrintArg(a, verb); }
void PutText(Printer& p, std::string_view text, int verb) { p.Text(text, verb); }

bool IsTextVerb(int verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

// Non-template, so the sort is compiled once; less compares the pointed-to map entries by key.
void SortPointers(const void** v, size_t n, bool (*less)(const void*, const void*)) { std::sort(v, v + n, less); }

// Takes T from __PRETTY_FUNCTION__ text, ending at ';' or ']' outside template brackets. It keeps
// the last two "::" parts and skips parts that start with '{' or '('. For example, "T =
// a::b::Color" gives "b.Color", and text without "T = " gives "?".
void AppendCxxName(std::string& out, std::string_view pretty) {
  // "... [with T = ns::Type; ...]" (g++) or "... [T = ns::Type]" (clang): Go spells it "ns.Type".
  size_t b = pretty.find("T = ");
  if (b == std::string_view::npos) {
    out += '?';
    return;
  }
  b += 4;
  size_t e = b;
  int depth = 0;
  for (; e < pretty.size(); e++) {
    const char c = pretty[e];
    if (c == '<') depth++;
    if (c == '>') depth--;
    if (depth == 0 && (c == ';' || c == ']')) break;
  }
  // Split on "::" outside template arguments, dropping anonymous namespaces.
  std::string_view name = pretty.substr(b, e - b);
  std::string_view parts[2];
  depth = 0;
  size_t start = 0;
  auto take = [&](std::string_view part) {
    if (part.empty() || part.front() == '{' || part.front() == '(') return;
    parts[0] = parts[1];
    parts[1] = part;
  };
  for (size_t k = 0; k < name.size(); k++) {
    if (name[k] == '<') depth++;
    if (name[k] == '>') depth--;
    if (depth == 0 && name.compare(k, 2, "::") == 0) {
      take(name.substr(start, k - start));
      start = k + 2;
      k++;
    }
  }
  take(name.substr(start));
  if (!parts[0].empty()) {
    out += parts[0];
    out += '.';
  }
  out += parts[1];
}

}  // namespace detail
}  // namespace zr::platform::gofmt
