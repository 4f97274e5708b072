/*
 * Writes gob streams from static Type trees. TypeId gives each composite Type a process-wide id
 * from a mutex-guarded registry keyed by the Type's address. Encoder::Encode first has SendType
 * emit a definition message for each composite type this encoder has not yet sent, then writes one
 * value message whose fields the caller's body supplies. Every message passes through Message,
 * which prefixes the body's byte length. Basic kinds keep fixed ids and are never defined; sent_
 * belongs to one encoder, so Reset makes the next Encode resend definitions while the ids stay the
 * same.
 */
#include <bit>
#include <cstring>
#include <unordered_map>

#include "platform/gob/gob.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::platform::gob {

const Type& BoolType() {
  static const Type t{.K = Kind::Bool, .Name = "bool", .GoName = "bool"};
  return t;
}
const Type& IntType() {
  static const Type t{.K = Kind::Int, .Name = "int", .GoName = "int"};
  return t;
}
// Any width other than 8, 16 or 32 falls to the 64-bit type, so UintType(0) and UintType(64)
// return the same object.
const Type& UintType(int bits) {
  static const Type t8{.K = Kind::Uint, .Name = "uint", .GoName = "uint8", .Bits = 8};
  static const Type t16{.K = Kind::Uint, .Name = "uint", .GoName = "uint16", .Bits = 16};
  static const Type t32{.K = Kind::Uint, .Name = "uint", .GoName = "uint32", .Bits = 32};
  static const Type t64{.K = Kind::Uint, .Name = "uint", .GoName = "uint64", .Bits = 64};
  switch (bits) {
    case 8: return t8;
    case 16: return t16;
    case 32: return t32;
    default: return t64;
  }
}
const Type& FloatType() {
  static const Type t{.K = Kind::Float, .Name = "float", .GoName = "float64"};
  return t;
}
const Type& BytesType() {
  static const Type t{.K = Kind::Bytes, .Name = "bytes", .GoName = "[]uint8"};
  return t;
}
const Type& StringType() {
  static const Type t{.K = Kind::String, .Name = "string", .GoName = "string"};
  return t;
}
const Type& InterfaceType() {
  static const Type t{.K = Kind::Interface, .Name = "interface", .GoName = "interface {}"};
  return t;
}

namespace {

// Zero marks the kinds with no fixed id (Struct, Slice, Array, Map); Assign and SendType use it to
// tell composites from basic kinds.
int64_t BasicId(Kind k) {
  switch (k) {
    case Kind::Bool: return kBoolId;
    case Kind::Int: return kIntId;
    case Kind::Uint: return kUintId;
    case Kind::Float: return kFloatId;
    case Kind::Complex: return kComplexId;
    case Kind::Bytes: return kBytesId;
    case Kind::String: return kStringId;
    case Kind::Interface: return kInterfaceId;
    default: return 0;
  }
}

// The process-wide id table, as a Go process keeps one.
struct Registry {
  sync::Mutex mu;
  std::unordered_map<const Type*, int64_t> ids GUARDED_BY(mu);
  // User ids start one past kFirstUserId, so the first composite assigned gets 65.
  int64_t next GUARDED_BY(mu) = kFirstUserId + 1;

  // Ids are keyed by the Type's address, so two Type objects with equal contents get two different
  // ids.
  int64_t Assign(const Type& t) REQUIRES(mu) {
    if (int64_t b = BasicId(t.K)) return b;
    if (auto it = ids.find(&t); it != ids.end()) return it->second;
    // A struct takes its id before its fields are visited, so a field that leads back to the
    // struct finds the id in ids and the recursion stops.
    if (t.K == Kind::Struct) {
      int64_t id = next++;
      ids.emplace(&t, id);
      for (const Field& f : t.Fields) Assign(*f.T);
      return id;
    }
    // Other composites take their id after their key and element, so in a map of struct the struct
    // is numbered first.
    if (t.Key) Assign(*t.Key);
    if (t.Elem) Assign(*t.Elem);
    int64_t id = next++;
    ids.emplace(&t, id);
    return id;
  }
};

Registry& Ids() {
  static Registry r;
  return r;
}

// Appends one message: its length, then what body writes.
template <class F>
void Message(std::string& out, F&& body) {
  // Nine bytes is the longest PutUint form (a count byte and eight value bytes), so the length
  // prefix always fits in this gap.
  size_t start = out.size();
  out.append(9, '\0');
  body(out);
  size_t n = out.size() - start - 9;
  std::string prefix;
  PutUint(prefix, n);
  // The prefix is right-aligned in the gap and the unused leading bytes are erased; a 5-byte body
  // gives prefix 05, copied to start+8, with 8 bytes erased.
  std::memcpy(out.data() + start + 9 - prefix.size(), prefix.data(), prefix.size());
  out.erase(start, 9 - prefix.size());
}

// CommonType{Name, Id} as a nested struct field.
void Common(StructWriter& w, int field, const Type& t, int64_t id) {
  // Begin writes the field delta through the outer writer; c shares the buffer but numbers its own
  // fields from -1.
  StructWriter c(w.Begin(field));
  c.String(0, t.Name);
  c.Int(1, id);
  c.End();
}

}  // namespace

int64_t TypeId(const Type& t) {
  Registry& r = Ids();
  sync::MutexLock l(r.mu);
  return r.Assign(t);
}

void PutUint(std::string& b, uint64_t v) {
  if (v <= 0x7F) {
    b.push_back(static_cast<char>(v));
    return;
  }
  // n counts significant bytes: for 256, countl_zero is 55, 55/8 is 6 and n is 2, giving fe 01 00.
  // The count byte -n has its high bit set, so it never looks like a one-byte value.
  int n = 8 - std::countl_zero(v) / 8;
  b.push_back(static_cast<char>(-n));
  for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<char>(v >> (8 * i)));
}

void PutInt(std::string& b, int64_t v) {
  // The low bit carries the sign: -1 gives 1, 65 gives 130 (ff82) and -65 gives 129 (ff81).
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(b, u);
}

// Reversing the bytes moves the exponent bytes low, so 17.0 (bits 0x4031000000000000) becomes
// 0x3140 and takes three bytes.
void PutFloat(std::string& b, double v) { PutUint(b, std::byteswap(std::bit_cast<uint64_t>(v))); }

void PutBytes(std::string& b, std::string_view v) {
  PutUint(b, v.size());
  b.append(v);
}

void Encoder::SendType(const Type& t, std::string& out) {
  if (BasicId(t.K) != 0) return;
  for (const Type* s : sent_)
    if (s == &t) return;
  int64_t id = TypeId(t);
  Message(out, [&](std::string& b) {
    // A negated id marks a definition rather than a value; the wireType field is then chosen by
    // kind: 0 array, 1 slice, 2 struct, 3 map.
    PutInt(b, -id);
    StructWriter wire(b);
    switch (t.K) {
      case Kind::Struct: {
        StructWriter st(wire.Begin(2));
        Common(st, 0, t, id);
        // An empty field list is left out like any zero slice; otherwise it is a count and one
        // {Name, Id} struct per field, each numbered from -1.
        if (!t.Fields.empty()) {
          std::string& fb = st.Begin(1);
          PutUint(fb, t.Fields.size());
          for (const Field& f : t.Fields) {
            StructWriter fw(fb);
            fw.String(0, f.Name);
            fw.Int(1, TypeId(*f.T));
            fw.End();
          }
        }
        st.End();
        break;
      }
      case Kind::Slice: {
        StructWriter st(wire.Begin(1));
        Common(st, 0, t, id);
        st.Int(1, TypeId(*t.Elem));
        st.End();
        break;
      }
      case Kind::Array: {
        StructWriter st(wire.Begin(0));
        Common(st, 0, t, id);
        st.Int(1, TypeId(*t.Elem));
        st.Int(2, t.Len);
        st.End();
        break;
      }
      case Kind::Map: {
        StructWriter st(wire.Begin(3));
        Common(st, 0, t, id);
        st.Int(1, TypeId(*t.Key));
        st.Int(2, TypeId(*t.Elem));
        st.End();
        break;
      }
      default: break;
    }
    wire.End();
  });
  // Marking t as sent before recursing stops a self-referencing type from being sent twice;
  // component definitions follow the one that names them.
  sent_.push_back(&t);
  switch (t.K) {
    case Kind::Struct:
      for (const Field& f : t.Fields) SendType(*f.T, out);
      break;
    case Kind::Map:
      SendType(*t.Key, out);
      SendType(*t.Elem, out);
      break;
    case Kind::Slice:
    case Kind::Array: SendType(*t.Elem, out); break;
    default: break;
  }
}

void Encoder::Encode(const Type& t, FunctionRef<void(StructWriter&)> body, std::string& out) {
  SendType(t, out);
  // Value messages carry the positive id; the body writes the struct's fields and w.End closes the
  // struct.
  int64_t id = TypeId(t);
  Message(out, [&](std::string& b) {
    PutInt(b, id);
    StructWriter w(b);
    body(w);
    w.End();
  });
}

}  // namespace zr::platform::gob
