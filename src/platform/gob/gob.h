#pragma once
// Go's encoding/gob stream format (as Go 1.19 writes and reads it), for the link to the metrics
// agent: each side describes a type once per connection before its first value, and values are
// structs whose zero fields are left out.
//
// Types are described by static Type trees. The encoder writes definitions from them and typed
// code writes the field values through a StructWriter. The decoder keeps the peer's definitions,
// matches received struct fields to the local Type by name, skips whatever it does not know and
// hands each matched field to typed code as a FieldValue whose wire kind is already checked.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zr::platform::gob {

// Ids every gob stream knows without a definition.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// The first id a definition may take.
inline constexpr int64_t kFirstUserId = 64;

// Limits of the decoder; passing one is a decode error.
inline constexpr size_t kMaxMessage = 1 << 20;  // bytes of one message after its length
inline constexpr size_t kMaxDefinitions = 64;   // type definitions per stream
inline constexpr int kMaxDepth = 16;            // nested composite values, the top struct being 1

enum class Kind : uint8_t { Bool, Int, Uint, Float, Complex, Bytes, String, Interface, Struct, Slice, Array, Map };

struct Type;
struct Field {
  std::string Name;
  const Type* T;
};

// A local type. Name is what a definition carries (a struct's own name, Go's spelling of a slice
// or map type such as "[]main.RuleResult"); GoName spells the local type in error texts ("uint8").
struct Type {
  Kind K = Kind::Struct;
  std::string Name = {};
  std::string GoName = {};
  int Bits = 64;  // Int and Uint: the local width, for range checks
  std::vector<Field> Fields = {};
  const Type* Elem = nullptr;  // Slice, Array, Map value
  const Type* Key = nullptr;   // Map
  int64_t Len = 0;             // Array
};

// The basic local types.
const Type& BoolType();
const Type& IntType();  // Go's int (64-bit)
const Type& UintType(int bits);
const Type& FloatType();
const Type& BytesType();
const Type& StringType();
const Type& InterfaceType();

// The id t has on the wire. Ids are process-wide and given on first use as Go gives them: a
// struct before its fields' types, a slice, array or map after its element types.
int64_t TypeId(const Type& t);

// A non-owning callable reference (valid while the callable it was made from lives).
template <class F>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Appends gob's integer forms to a buffer.
void PutUint(std::string& b, uint64_t v);
void PutInt(std::string& b, int64_t v);
void PutFloat(std::string& b, double v);
void PutBytes(std::string& b, std::string_view v);

// Writes the fields of one struct value, in increasing field order; zero values are left out
// as Go leaves them out. End() writes the terminator.
class StructWriter {
 public:
  explicit StructWriter(std::string& b) : b_(b) {}
  void Uint(int field, uint64_t v) {
    if (v != 0) {
      Delta(field);
      PutUint(b_, v);
    }
  }
  void Int(int field, int64_t v) {
    if (v != 0) {
      Delta(field);
      PutInt(b_, v);
    }
  }
  void Float(int field, double v) {
    if (v != 0 || v != v) {  // NaN is not zero
      Delta(field);
      PutFloat(b_, v);
    }
  }
  void Bool(int field, bool v) {
    if (v) {
      Delta(field);
      b_.push_back(1);
    }
  }
  // Strings and byte slices: left out when empty.
  void String(int field, std::string_view v) {
    if (!v.empty()) {
      Delta(field);
      PutBytes(b_, v);
    }
  }
  // Starts a nested struct, slice or map field (always written); the caller writes its body.
  std::string& Begin(int field) {
    Delta(field);
    return b_;
  }
  void End() { b_.push_back(0); }

 private:
  void Delta(int field) {
    PutUint(b_, static_cast<uint64_t>(field - last_));
    last_ = field;
  }
  std::string& b_;
  int last_ = -1;
};

// One encoder per connection: remembers which definitions it has sent.
class Encoder {
 public:
  // Appends to out the definitions of t (and the types within) not sent yet, then one value
  // message of type t whose struct fields body writes.
  void Encode(const Type& t, FunctionRef<void(StructWriter&)> body, std::string& out);
  // Forgets what was sent (a new connection).
  void Reset() { sent_.clear(); }

 private:
  void SendType(const Type& t, std::string& out);
  std::vector<const Type*> sent_;
};

class Decoder;

// One received value that matches a local type; reading it the wrong way is a decode error.
class FieldValue {
 public:
  bool Uint(uint64_t& v);
  bool Int(int64_t& v);
  bool Float(double& v);
  bool Bool(bool& v);
  bool Complex(double& re, double& im);
  // Strings and byte slices.
  bool String(std::string& v);
  bool StringView(std::string_view& v);
  // A nested struct: sink(local field index, value) for each matched field.
  bool Struct(FunctionRef<bool(int, FieldValue&)> sink);
  // Slices and arrays: each(element) in order; n is told first (at most the bytes left).
  bool Elements(FunctionRef<void(size_t)> count, FunctionRef<bool(FieldValue&)> each);
  // Maps: each(key, value) per entry.
  bool Entries(FunctionRef<void(size_t)> count, FunctionRef<bool(FieldValue&, FieldValue&)> each);
  // Reads past the value (interfaces are only ever skipped).
  bool Skip();
  const Type& Local() const { return *local_; }

 private:
  friend class Decoder;
  FieldValue(Decoder* d, const Type* local, int64_t wire, int depth, std::string_view name)
      : d_(d), local_(local), wire_(wire), depth_(depth), name_(name) {}
  Decoder* d_;
  const Type* local_;
  int64_t wire_;
  int depth_;
  std::string_view name_;  // the field, for range errors
  bool used_ = false;      // read (or skipped) already
};

// One decoder per connection. Reads messages through read (which returns 0 at end of stream).
// The first error ends the stream: later calls return it again.
class Decoder {
 public:
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;
  explicit Decoder(ReadFn read);
  // Over a whole stream in memory.
  explicit Decoder(std::string_view stream);

  // Reads definitions up to the next value and decodes it as the local struct t, calling
  // sink(local field index, value) for each matched field. End of input between messages gives
  // io::EndOfData().
  Status Decode(const Type& t, FunctionRef<bool(int, FieldValue&)> sink);

 private:
  friend class FieldValue;
  struct WireField {
    std::string Name;
    int64_t Id;
  };
  enum class WireKind : uint8_t { Array, Slice, Struct, Map, Encoded };
  struct WireType {
    WireKind K = WireKind::Struct;
    std::string Name;
    int64_t Elem = 0, Key = 0, Len = 0;
    std::vector<WireField> Fields;
  };
  struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    size_t Left() const { return static_cast<size_t>(end - p); }
  };

  bool Fail(std::string text);
  bool ReadMessage();
  bool FillAtLeast(size_t n);
  bool ReadUint(uint64_t& v);
  bool ReadInt(int64_t& v);
  bool ReadLength(size_t& n, size_t unit);
  bool ReadTypeDefinition(int64_t id);
  bool ReadCommon(std::string& name);
  bool ReadWireStruct(int fields, FunctionRef<bool(int)> field);
  const WireType* Wire(int64_t id);
  bool Compatible(const Type& local, int64_t wire, int depth);
  const std::vector<int>* Match(const Type& local, int64_t wire);
  bool DecodeStruct(const Type& local, int64_t wire, int depth, FunctionRef<bool(int, FieldValue&)> sink);
  bool SkipValue(int64_t wire, int depth);
  bool SkipInterface();

  ReadFn read_;
  std::string in_;  // bytes read and not yet taken
  size_t inPos_ = 0;
  bool eof_ = false;
  std::string msg_;  // the current message
  Cursor c_{nullptr, nullptr};
  std::unordered_map<int64_t, WireType> wire_;  // nodes stay put while definitions are added
  struct Matched {
    const Type* local;
    int64_t wire;
    std::vector<int> fields;  // wire field index -> local field index or -1
  };
  std::deque<Matched> matched_;  // stable: decoding holds references into it
  Error err_;
  bool failed_ = false;
};

}  // namespace zr::platform::gob
