/*
 * Decodes a gob stream, read through a ReadFn or handed over whole, into caller-described local
 * types. ReadMessage pulls one length-prefixed message from in_ and points the cursor c_ at its
 * body; the Read helpers then consume c_. Decode reads messages in a loop. Messages with a
 * negative id hold type definitions, stored in wire_. The first message with a user id holds a
 * value, and DecodeStruct matches it field by field to the local Type, giving each matched field
 * to a sink as a FieldValue and skipping the rest with SkipValue. Fail keeps only the first error,
 * so each method just returns false upward.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/gob/gob.h"
#include "platform/io/io.h"

namespace zr::platform::gob {

namespace {
// The smallest amount a refill asks the reader for.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

Decoder::Decoder(ReadFn read) : read_(std::move(read)) {}

// The whole stream is present: eof_ is set and there is no read_, so FillAtLeast never reads.
Decoder::Decoder(std::string_view stream) : in_(stream), eof_(true) {}

// The first error wins and later calls don't overwrite it. Returning false lets callers write
// "return Fail(...)".
bool Decoder::Fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    err_ = Error(std::move(text));
  }
  return false;
}

// Erasing and growing in_ may move its bytes, so views from StringView and the cursor stay valid
// only until the next refill.
bool Decoder::FillAtLeast(size_t n) {
  while (in_.size() - inPos_ < n) {
    if (eof_ || !read_) return false;
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    size_t have = in_.size();
    // Asks for the shortfall or a full chunk, whichever is larger; compaction has made have equal
    // the unread bytes. Needing 100000 with 10 buffered asks for 99990.
    size_t want = std::max(kReadChunk, n - have);
    in_.resize(have + want);
    auto r = read_(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_.data()) + have, want));
    if (!r) {
      in_.resize(have);
      Fail(r.error().Text());
      return false;
    }
    in_.resize(have + *r);
    // A zero-byte read marks end of data, and the loop then stops on eof_.
    if (*r == 0) eof_ = true;
  }
  return true;
}

// A clean end with no bytes left becomes io::EndOfData. A partial message becomes "unexpected
// EOF".
bool Decoder::ReadMessage() {
  if (!FillAtLeast(1)) {
    if (!failed_) {
      failed_ = true;
      err_ = in_.size() == inPos_ ? io::EndOfData() : Error("unexpected EOF");
    }
    return false;
  }
  auto b = static_cast<uint8_t>(in_[inPos_]);
  size_t prefix = 1;
  uint64_t n = b;
  // Gob's unsigned form: a byte up to 0x7F is the value itself. Otherwise 256 minus the byte
  // counts the big-endian bytes that follow, so FE 01 00 is 256.
  if (b > 0x7F) {
    size_t bytes = 256 - b;
    if (bytes > 8) return Fail("gob: encoded unsigned integer out of range");
    prefix += bytes;
    if (!FillAtLeast(prefix)) return failed_ ? false : Fail("unexpected EOF");
    n = 0;
    for (size_t i = 1; i < prefix; i++) n = n << 8 | static_cast<uint8_t>(in_[inPos_ + i]);
  }
  // Checked before filling, so a huge length never makes FillAtLeast grow the buffer.
  if (n > kMaxMessage) return Fail("gob: message of " + std::to_string(n) + " bytes is over the limit");
  if (n == 0) return Fail("gob: empty message");
  if (!FillAtLeast(prefix + n)) return failed_ ? false : Fail("unexpected EOF");
  const auto* start = reinterpret_cast<const uint8_t*>(in_.data()) + inPos_ + prefix;
  // The cursor covers exactly this body, and inPos_ moves past it so the next call starts at the
  // next prefix.
  c_ = Cursor{start, start + n};
  inPos_ += prefix + n;
  return true;
}

bool Decoder::ReadUint(uint64_t& v) {
  if (c_.Left() == 0) return Fail("unexpected EOF");
  uint8_t b = *c_.p++;
  if (b <= 0x7F) {
    v = b;
    return true;
  }
  size_t n = 256 - b;
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  // A declared width longer than the message's remaining bytes is refused before any byte is read.
  if (n > c_.Left())
    return Fail("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " +
                std::to_string(c_.Left()));
  v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | *c_.p++;
  return true;
}

bool Decoder::ReadInt(int64_t& v) {
  uint64_t u;
  if (!ReadUint(u)) return false;
  // The low bit marks a negative value stored complemented: u=4 gives 2, u=3 gives ~1, which is
  // -2.
  v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return true;
}

// Each counted item takes at least unit bytes, so a count above Left()/unit can't be satisfied. It
// is refused before any loop or allocation; maps pass 2, one byte for the key and one for the
// value.
bool Decoder::ReadLength(size_t& n, size_t unit) {
  uint64_t u;
  if (!ReadUint(u)) return false;
  if (u > c_.Left() / unit)
    return Fail("gob: count " + std::to_string(u) + " exceeds the " + std::to_string(c_.Left()) + " bytes left");
  n = static_cast<size_t>(u);
  return true;
}

// The fields of one of the definition records, numbered from 0; field(n) reads field n.
bool Decoder::ReadWireStruct(int fields, FunctionRef<bool(int)> field) {
  // Field numbers come as positive deltas and 0 ends the struct. The bound keeps num within
  // 0..fields-1: with 2 fields and num=-1, delta may be at most 2.
  int num = -1;
  for (;;) {
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(fields - 1 - num)) return Fail("gob: bad data: field numbers out of bounds");
    num += static_cast<int>(delta);
    if (!field(num)) return false;
  }
}

bool Decoder::ReadCommon(std::string& name) {
  // Field 0 is the name and field 1 an id, which is read and dropped.
  return ReadWireStruct(2, [&](int f) {
    if (f == 0) {
      size_t n;
      if (!ReadLength(n, 1)) return false;
      name.assign(reinterpret_cast<const char*>(c_.p), n);
      c_.p += n;
      return true;
    }
    int64_t id;
    return ReadInt(id);
  });
}

bool Decoder::ReadTypeDefinition(int64_t id) {
  // Predefined ids can't be redefined and no id may be defined twice.
  if (id < kFirstUserId || wire_.contains(id)) return Fail("gob: duplicate type received");
  if (wire_.size() >= kMaxDefinitions) return Fail("gob: more than 64 type definitions");
  WireType w;
  int kinds = 0;
  auto readId = [&](int64_t& out) { return ReadInt(out); };
  // A union of seven variants, of which exactly one must appear, checked after the loop. Variants
  // 0 to 3 are array, slice, struct and map; any other keeps only its name as Encoded.
  bool ok = ReadWireStruct(7, [&](int variant) {
    kinds++;
    switch (variant) {
      case 0:
        w.K = WireKind::Array;
        return ReadWireStruct(3, [&](int f) {
          if (f == 0) return ReadCommon(w.Name);
          // For arrays, field 1 is the element id and field 2 the length.
          return readId(f == 1 ? w.Elem : w.Len);
        });
      case 1:
        w.K = WireKind::Slice;
        return ReadWireStruct(2, [&](int f) { return f == 0 ? ReadCommon(w.Name) : readId(w.Elem); });
      case 2:
        w.K = WireKind::Struct;
        return ReadWireStruct(2, [&](int f) {
          if (f == 0) return ReadCommon(w.Name);
          size_t n;
          if (!ReadLength(n, 1)) return false;
          w.Fields.clear();
          w.Fields.reserve(n);
          for (size_t i = 0; i < n; i++) {
            // Each wire field is a small struct: field 0 its name, field 1 its type id.
            WireField wf{"", 0};
            bool fok = ReadWireStruct(2, [&](int g) {
              if (g == 1) return ReadInt(wf.Id);
              size_t m;
              if (!ReadLength(m, 1)) return false;
              wf.Name.assign(reinterpret_cast<const char*>(c_.p), m);
              c_.p += m;
              return true;
            });
            if (!fok) return false;
            w.Fields.push_back(std::move(wf));
          }
          return true;
        });
      case 3:
        w.K = WireKind::Map;
        return ReadWireStruct(3, [&](int f) {
          if (f == 0) return ReadCommon(w.Name);
          return readId(f == 1 ? w.Key : w.Elem);
        });
      default: w.K = WireKind::Encoded; return ReadWireStruct(1, [&](int) { return ReadCommon(w.Name); });
    }
  });
  if (!ok) return false;
  if (kinds != 1) return Fail("gob: bad type definition for id " + std::to_string(id));
  wire_.emplace(id, std::move(w));
  return true;
}

const Decoder::WireType* Decoder::Wire(int64_t id) {
  auto it = wire_.find(id);
  if (it == wire_.end()) {
    Fail("gob: bad data: undefined type " + std::to_string(id));
    return nullptr;
  }
  return &it->second;
}

// Predefined local kinds match only their fixed id. Composite kinds need a user definition and
// recurse into element and key types, one level deeper each time. A struct matches on kind alone;
// its fields are checked by Match when a value arrives.
bool Decoder::Compatible(const Type& local, int64_t wire, int depth) {
  if (depth > kMaxDepth) return Fail("gob: nesting deeper than 16");
  switch (local.K) {
    case Kind::Bool: return wire == kBoolId;
    case Kind::Int: return wire == kIntId;
    case Kind::Uint: return wire == kUintId;
    case Kind::Float: return wire == kFloatId;
    case Kind::Complex: return wire == kComplexId;
    case Kind::Bytes: return wire == kBytesId;
    case Kind::String: return wire == kStringId;
    case Kind::Interface: return wire == kInterfaceId;
    default: break;
  }
  if (wire < kFirstUserId) return false;
  const WireType* w = Wire(wire);
  if (!w) return false;
  switch (local.K) {
    case Kind::Struct: return w->K == WireKind::Struct;
    case Kind::Slice: return w->K == WireKind::Slice && Compatible(*local.Elem, w->Elem, depth + 1);
    case Kind::Array:
      return w->K == WireKind::Array && w->Len == local.Len && Compatible(*local.Elem, w->Elem, depth + 1);
    case Kind::Map: {
      int64_t key = w->Key, elem = w->Elem;
      return w->K == WireKind::Map && Compatible(*local.Key, key, depth + 1) &&
             Compatible(*local.Elem, elem, depth + 1);
    }
    default: return false;
  }
}

// Results are cached per local type address and wire id. The map gives, for each wire field, the
// index of the local field with the same name, or -1 to skip it. A wire struct sharing no name
// with a non-empty local struct is an error.
const std::vector<int>* Decoder::Match(const Type& local, int64_t wire) {
  for (const Matched& m : matched_)
    if (m.local == &local && m.wire == wire) return &m.fields;
  const WireType* w = Wire(wire);
  if (!w) return nullptr;
  if (w->K != WireKind::Struct) {
    Fail("gob: decoding into local type " + local.Name + ", received remote type " + w->Name);
    return nullptr;
  }
  const std::vector<WireField>& fields = w->Fields;
  std::vector<int> map(fields.size(), -1);
  bool any = false;
  for (size_t i = 0; i < fields.size(); i++) {
    for (size_t l = 0; l < local.Fields.size(); l++) {
      if (local.Fields[l].Name != fields[i].Name) continue;
      if (!Compatible(*local.Fields[l].T, fields[i].Id, 2)) {
        if (!failed_)
          Fail("gob: wrong type (" + local.Fields[l].T->GoName + ") for received field " + w->Name + "." +
               fields[i].Name);
        return nullptr;
      }
      map[i] = static_cast<int>(l);
      any = true;
      break;
    }
  }
  if (!any && !fields.empty() && !local.Fields.empty()) {
    Fail("gob: type mismatch: no fields matched compiling decoder for " + local.Name);
    return nullptr;
  }
  matched_.push_back(Matched{&local, wire, std::move(map)});
  return &matched_.back().fields;
}

// A sink that returns false without recording an error becomes "cannot decode field". A value the
// sink left unread is skipped, so the cursor stays at the next field's delta.
bool Decoder::DecodeStruct(const Type& local, int64_t wire, int depth, FunctionRef<bool(int, FieldValue&)> sink) {
  if (depth > kMaxDepth) return Fail("gob: nesting deeper than 16");
  const std::vector<int>* m = Match(local, wire);
  if (!m) return false;
  const std::vector<int>& fieldMap = *m;
  const WireType* w = Wire(wire);
  size_t n = fieldMap.size();
  int num = -1;
  for (;;) {
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta == 0) return true;
    // With n wire fields, the delta may reach at most field n-1: for n=3 and num=0, delta can be
    // up to 2.
    if (delta > n - 1 - num) return Fail("gob: bad data: field numbers out of bounds");
    num += static_cast<int>(delta);
    int64_t fieldWire = w->Fields[num].Id;
    int l = fieldMap[num];
    if (l < 0) {
      if (!SkipValue(fieldWire, depth + 1)) return false;
      continue;
    }
    FieldValue v(this, local.Fields[l].T, fieldWire, depth + 1, local.Fields[l].Name);
    if (!sink(l, v)) return failed_ ? false : Fail("gob: cannot decode field " + local.Fields[l].Name);
    if (!v.used_ && !v.Skip()) return false;
    if (failed_) return false;
  }
}

// An interface value: the concrete type's name, its definitions (each may end the message, the
// value going on in the next one, as Go writes them), its id, then the value by length.
bool Decoder::SkipInterface() {
  size_t n;
  if (!ReadLength(n, 1)) return false;
  // An empty name means a nil interface, with nothing after it.
  if (n == 0) return true;  // nil
  c_.p += n;
  for (;;) {
    // The value may go on in the next message. End of data there is reported as "unexpected EOF",
    // because a value is half read.
    if (c_.Left() == 0 && !ReadMessage()) {
      if (io::IsEndOfData(err_)) err_ = Error("unexpected EOF");  // inside a value
      return false;
    }
    int64_t id;
    if (!ReadInt(id)) return false;
    if (id >= 0) break;
    // This id can't be negated into a definition id.
    if (id == INT64_MIN) return Fail("gob: bad type id");
    if (!ReadTypeDefinition(-id)) return false;
    uint64_t count;
    // A definition that doesn't end the message is followed by one unsigned value, which is read
    // and dropped.
    if (c_.Left() > 0 && !ReadUint(count)) return false;
  }
  size_t len;
  if (!ReadLength(len, 1)) return false;
  c_.p += len;
  return true;
}

// Consumes a value of the wire type without storing it. Each scalar is one unsigned, a complex is
// two, and bytes and strings carry a length. Depth is checked only for user-defined types.
bool Decoder::SkipValue(int64_t wire, int depth) {
  uint64_t u;
  size_t n;
  switch (wire) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId: return ReadUint(u);
    case kComplexId: return ReadUint(u) && ReadUint(u);
    case kBytesId:
    case kStringId:
      if (!ReadLength(n, 1)) return false;
      c_.p += n;
      return true;
    case kInterfaceId: return SkipInterface();
    default: break;
  }
  if (depth > kMaxDepth) return Fail("gob: nesting deeper than 16");
  const WireType* w = Wire(wire);
  if (!w) return false;
  switch (w->K) {
    case WireKind::Struct: {
      size_t fields = w->Fields.size();
      int num = -1;
      for (;;) {
        uint64_t delta;
        if (!ReadUint(delta)) return false;
        if (delta == 0) return true;
        if (delta > fields - 1 - num) return Fail("gob: bad data: field numbers out of bounds");
        num += static_cast<int>(delta);
        if (!SkipValue(w->Fields[num].Id, depth + 1)) return false;
      }
    }
    case WireKind::Slice:
    case WireKind::Array: {
      int64_t elem = w->Elem;
      bool array = w->K == WireKind::Array;
      int64_t len = w->Len;
      if (!ReadLength(n, 1)) return false;
      // An array's count must equal the length in its definition.
      if (array && static_cast<int64_t>(n) != len) return Fail("gob: length mismatch in ignoreArray");
      for (size_t i = 0; i < n; i++)
        if (!SkipValue(elem, depth + 1)) return false;
      return true;
    }
    case WireKind::Map: {
      int64_t key = w->Key, elem = w->Elem;
      if (!ReadLength(n, 2)) return false;
      for (size_t i = 0; i < n; i++)
        if (!SkipValue(key, depth + 1) || !SkipValue(elem, depth + 1)) return false;
      return true;
    }
    // The Encoded variants are skipped as one length-prefixed run of bytes.
    case WireKind::Encoded:
      if (!ReadLength(n, 1)) return false;
      c_.p += n;
      return true;
  }
  return false;
}

// Loops until one value is decoded; definitions are kept and each must fill its message. Leftover
// bytes after a definition or a value are an error. When the stream ends cleanly, io::EndOfData
// comes back as the error.
Status Decoder::Decode(const Type& t, FunctionRef<bool(int, FieldValue&)> sink) {
  while (!failed_) {
    if (!ReadMessage()) break;
    int64_t id;
    if (!ReadInt(id)) break;
    if (id < 0) {
      if (id == INT64_MIN) {
        Fail("gob: bad type id");
        break;
      }
      if (!ReadTypeDefinition(-id)) break;
      if (c_.Left() > 0) Fail("gob: extra data in buffer");
      continue;
    }
    // Only struct values are accepted at the top level; a predefined id there is a type mismatch.
    if (id < kFirstUserId) {
      Fail("gob: decoding into local type " + t.Name + ", received remote type " + std::to_string(id));
      break;
    }
    if (!DecodeStruct(t, id, 1, sink)) break;
    if (c_.Left() > 0) {
      Fail("gob: extra data in buffer");
      break;
    }
    return {};
  }
  return Err(err_);
}

bool FieldValue::Uint(uint64_t& v) {
  used_ = true;
  if (!d_->ReadUint(v)) return false;
  // The value must fit the local width: with Bits=8, 256 >> 8 is 1, so 256 is refused.
  if (local_->Bits < 64 && (v >> local_->Bits) != 0)
    return d_->Fail("value for \"" + std::string(name_) + "\" out of range");
  return true;
}

bool FieldValue::Int(int64_t& v) {
  used_ = true;
  if (!d_->ReadInt(v)) return false;
  if (local_->Bits < 64) {
    // With Bits=8, lim is 128 and the accepted range is -128 to 127.
    int64_t lim = int64_t{1} << (local_->Bits - 1);
    if (v < -lim || v >= lim) return d_->Fail("value for \"" + std::string(name_) + "\" out of range");
  }
  return true;
}

bool FieldValue::Float(double& v) {
  used_ = true;
  uint64_t u;
  if (!d_->ReadUint(u)) return false;
  // Gob stores a float's bits byte-reversed as an unsigned, and byteswap restores them before the
  // bit cast.
  v = std::bit_cast<double>(std::byteswap(u));
  return true;
}

bool FieldValue::Bool(bool& v) {
  used_ = true;
  uint64_t u;
  if (!d_->ReadUint(u)) return false;
  v = u != 0;
  return true;
}

bool FieldValue::Complex(double& re, double& im) {
  used_ = true;
  uint64_t a, b;
  if (!d_->ReadUint(a) || !d_->ReadUint(b)) return false;
  re = std::bit_cast<double>(std::byteswap(a));
  im = std::bit_cast<double>(std::byteswap(b));
  return true;
}

bool FieldValue::StringView(std::string_view& v) {
  used_ = true;
  size_t n;
  if (!d_->ReadLength(n, 1)) return false;
  // A view into the message buffer, valid only until the next refill; String copies it out.
  v = std::string_view(reinterpret_cast<const char*>(d_->c_.p), n);
  d_->c_.p += n;
  return true;
}

bool FieldValue::String(std::string& v) {
  std::string_view s;
  if (!StringView(s)) return false;
  v.assign(s);
  return true;
}

bool FieldValue::Struct(FunctionRef<bool(int, FieldValue&)> sink) {
  used_ = true;
  return d_->DecodeStruct(*local_, wire_, depth_, sink);
}

bool FieldValue::Elements(FunctionRef<void(size_t)> count, FunctionRef<bool(FieldValue&)> each) {
  used_ = true;
  if (depth_ > kMaxDepth) return d_->Fail("gob: nesting deeper than 16");
  const Decoder::WireType* w = d_->Wire(wire_);
  if (!w) return false;
  int64_t elem = w->Elem;
  bool array = w->K == Decoder::WireKind::Array;
  int64_t len = w->Len;
  size_t n;
  if (!d_->ReadLength(n, 1)) return false;
  if (array && static_cast<int64_t>(n) != len) return d_->Fail("gob: length mismatch in decodeArray");
  // count runs before any element is read, so the caller can reserve room for n items.
  count(n);
  for (size_t i = 0; i < n; i++) {
    FieldValue v(d_, local_->Elem, elem, depth_ + 1, name_);
    if (!each(v)) return d_->failed_ ? false : d_->Fail("gob: cannot decode element of " + std::string(name_));
    // An element the callback left unread is skipped, so the next element starts in the right
    // place.
    if (!v.used_ && !v.Skip()) return false;
  }
  return true;
}

bool FieldValue::Entries(FunctionRef<void(size_t)> count, FunctionRef<bool(FieldValue&, FieldValue&)> each) {
  used_ = true;
  if (depth_ > kMaxDepth) return d_->Fail("gob: nesting deeper than 16");
  const Decoder::WireType* w = d_->Wire(wire_);
  if (!w) return false;
  int64_t key = w->Key, elem = w->Elem;
  size_t n;
  if (!d_->ReadLength(n, 2)) return false;
  count(n);
  for (size_t i = 0; i < n; i++) {
    FieldValue k(d_, local_->Key, key, depth_ + 1, name_);
    FieldValue v(d_, local_->Elem, elem, depth_ + 1, name_);
    // The value is read after the key: each must read k first.
    if (!each(k, v)) return d_->failed_ ? false : d_->Fail("gob: cannot decode entry of " + std::string(name_));
    // Unlike Elements, an entry left unread is an error rather than skipped.
    if (!k.used_ || !v.used_) return d_->Fail("gob: entry of " + std::string(name_) + " left unread");
  }
  return true;
}

bool FieldValue::Skip() {
  // Marks the value as read, so DecodeStruct and Elements don't skip it a second time.
  used_ = true;
  return d_->SkipValue(wire_, depth_);
}

}  // namespace zr::platform::gob
