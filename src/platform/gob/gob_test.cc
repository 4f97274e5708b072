// Gob primitives and the decoder's limits, on streams built byte by byte.
#include "platform/gob/gob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/io/io.h"

namespace zr::platform::gob {
namespace {

using namespace std::string_literals;

// Two hex digits per byte, high nibble first, so expected encodings read as plain strings.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// Each case builds its bytes in a lambda with no captures, so the table can hold plain function
// pointers.
TEST(GobPrimitives, IntegerAndFloatForms) {
  struct Case {
    std::string (*put)();
    const char* hex;
  };
  const Case cases[] = {
      {[] {
         std::string b;
         PutUint(b, 0);
         return b;
       },
       "00"},
      {[] {
         std::string b;
         PutUint(b, 127);
         return b;
       },
       "7f"},
      {[] {
         std::string b;
         // 128 no longer fits in one byte: count byte ff (-1) followed by 80.
         PutUint(b, 128);
         return b;
       },
       "ff80"},
      {[] {
         std::string b;
         PutUint(b, 256);
         return b;
       },
       "fe0100"},
      {[] {
         std::string b;
         PutUint(b, 0x1122334455667788);
         return b;
       },
       "f81122334455667788"},
      {[] {
         std::string b;
         PutUint(b, std::numeric_limits<uint64_t>::max());
         return b;
       },
       "f8ffffffffffffffff"},
      {[] {
         std::string b;
         PutInt(b, -1);
         return b;
       },
       "01"},
      {[] {
         std::string b;
         PutInt(b, 65);
         return b;
       },
       "ff82"},
      {[] {
         std::string b;
         PutInt(b, -65);
         return b;
       },
       "ff81"},
      {[] {
         std::string b;
         // The most negative int64 maps to all ones, the longest form: f8 and eight ff bytes.
         PutInt(b, std::numeric_limits<int64_t>::min());
         return b;
       },
       "f8ffffffffffffffff"},
      {[] {
         std::string b;
         // The bits 0x4031000000000000, byte-reversed, leave 0x3140, which has two significant
         // bytes.
         PutFloat(b, 17.0);
         return b;
       },
       "fe3140"},
      {[] {
         std::string b;
         PutBytes(b, "ab");
         return b;
       },
       "026162"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.put()), c.hex);
}

// A local record with the shapes the limits need.
const Type& Rec() {
  // Local field 0 is an 8-bit uint, so received values above 255 must be rejected; field 1 is a
  // string.
  static const Type t{.K = Kind::Struct,
                      .Name = "Rec",
                      .GoName = "main.Rec",
                      .Fields = {{"Type", &UintType(8)}, {"Name", &StringType()}}};
  return t;
}

// Prefixes body with its PutUint length, as the encoder's Message does.
std::string Msg(const std::string& body) {
  std::string b;
  PutUint(b, body.size());
  return b + body;
}

// A struct definition with the given fields (name, wire id).
std::string StructDef(int64_t id, const std::string& name, const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b;
  PutInt(b, -id);
  b += '\x03';  // wireType field 2: StructT
  b += '\x01';  // structType field 0: CommonType
  // Delta 1 reaches CommonType field 0, the name; a second delta 1 reaches field 1, the id, and 0
  // closes CommonType.
  b += '\x01';
  PutBytes(b, name);
  b += '\x01';
  PutInt(b, id);
  b += '\0';
  b += '\x01';  // structType field 1: Field
  // Unlike the encoder, this writes a count even when the list is empty; each field struct
  // restarts its numbering at -1.
  PutUint(b, fields.size());
  for (auto& [n, fid] : fields) {
    b += '\x01';
    PutBytes(b, n);
    b += '\x01';
    PutInt(b, fid);
    b += '\0';
  }
  // The two zeros close structType and then wireType.
  b += '\0';
  b += '\0';
  return Msg(b);
}

std::string RecDef(int64_t id = 65) { return StructDef(id, "Rec", {{"Type", kUintId}, {"Name", kStringId}}); }

std::string RecValue(uint64_t type, const std::string& name, int64_t id = 65) {
  std::string b;
  PutInt(b, id);
  if (type) {
    b += '\x01';
    PutUint(b, type);
  }
  if (!name.empty()) {
    // Name sits at delta 1 after Type, or at delta 2 from -1 when a zero Type was left out.
    b += type ? '\x01' : '\x02';
    PutBytes(b, name);
  }
  b += '\0';
  return Msg(b);
}

struct Got {
  uint64_t type = 0;
  std::string name;
};

// Decodes every record of stream; returns the error that ended it.
std::string DecodeAll(const std::string& stream, std::vector<Got>* out = nullptr) {
  Decoder d{std::string_view(stream)};
  for (;;) {
    Got g;
    // Local field 0 is read as a uint into type, and every other matched field as a string into
    // name.
    Status st = d.Decode(Rec(), [&](int f, FieldValue& v) { return f == 0 ? v.Uint(g.type) : v.String(g.name); });
    if (!st) {
      // The first error ends the stream.
      Status again = d.Decode(Rec(), [](int, FieldValue& v) { return v.Skip(); });
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Text(), st.error().Text());
      }
      return st.error().Text();
    }
    if (out) out->push_back(g);
  }
}

TEST(GobDecoder, StreamsAndLimits) {
  std::string def64;  // 64 definitions, ids 65..128
  for (int i = 0; i < 64; i++) def64 += RecDef(65 + i);
  auto nested = [](int depth) {
    // Rec2 {Type, Name, Next *Node}; Node {V uint, Next *Node}: depth counts the top struct as 1.
    std::string s = StructDef(65, "Rec2", {{"Type", kUintId}, {"Name", kStringId}, {"Next", 66}}) +
                    StructDef(66, "Node", {{"V", kUintId}, {"Next", 66}});
    std::string b;
    PutInt(b, 65);
    // The top value is Rec2 (id 65); delta 3 jumps from -1 straight to field 2, Next.
    b += '\x03';                                          // Next
    for (int i = 2; i < depth; i++) b += "\x01\x01\x01";  // V=1, Next
    // The innermost Node sets only V=1; then depth zeros close every struct. Depth 2, for example,
    // means Rec2 and one Node.
    b += "\x01\x01";
    b += std::string(static_cast<size_t>(depth), '\0');
    return s + Msg(b);
  };
  auto big = [](size_t body) {
    std::string b;
    PutInt(b, 65);
    b += '\x02';
    // id, delta, length prefix (4 bytes for these sizes), text, terminator
    size_t text = body - b.size() - 4 - 1;
    // For kMaxMessage, text is 1048568, whose PutUint form is four bytes, so the message body
    // comes out at exactly body bytes.
    PutUint(b, text);
    b += std::string(text, 'x');
    b += '\0';
    return RecDef() + Msg(b);
  };
  struct Case {
    const char* name;
    std::string stream;
    std::string err;  // "EOF": a clean end
    size_t records;
  };
  // The wire struct puts an unknown Extra first and Type last, so Name and Type can only match by
  // name, and Extra must be skipped.
  std::string reordered = StructDef(65, "Other", {{"Extra", kIntId}, {"Name", kStringId}, {"Type", kUintId}});
  {
    std::string b;
    PutInt(b, 65);
    b += "\x01\x05\x01\x02"
         "bb"
         "\x01\x07\x00"s;  // Extra=-3, Name="bb", Type=7
    reordered += Msg(b);
  }
  // Each stream is decoded up to its first error; err must be a substring of that error, and
  // records counts the values decoded before it. In the hand-written messages, ff82 is value id 65
  // and the next byte is a field delta: 02 reaches Name, 03 lands one past Rec's two fields, and
  // f7 announces a nine-byte uint. 06 is id 3, a basic type, in signed form.
  const Case cases[] = {
      {"empty stream", "", "EOF", 0},
      {"two records", RecDef() + RecValue(1, "a") + RecValue(0, ""), "EOF", 2},
      {"reordered with an extra field", reordered, "EOF", 1},
      {"truncated in the length", RecDef() + "\xfe\x01", "unexpected EOF", 0},
      {"truncated in a message", RecDef() + RecValue(1, "abc").substr(0, 4), "unexpected EOF", 0},
      {"field past the message",
       RecDef() + Msg("\xff\x82\x02\x09"
                      "ab"s),
       "exceeds", 0},
      {"uint of 9 bytes", RecDef() + Msg("\xff\x82\x01\xf7"s), "out of range", 0},
      {"8-bit field at 255", RecDef() + RecValue(255, "x"), "EOF", 1},
      {"8-bit field at 256", RecDef() + RecValue(256, "x"), "value for \"Type\" out of range", 0},
      {"kind mismatch", StructDef(65, "Rec", {{"Type", kStringId}}) + Msg("\xff\x82\x01\x01\x31\x00"s),
       "gob: wrong type (uint8) for received field Rec.Type", 0},
      {"undefined value id", RecValue(1, "a", 70), "undefined type 70", 0},
      {"undefined field id", StructDef(65, "Rec", {{"Type", kUintId}, {"X", 90}}) + Msg("\xff\x82\x02\x00\x00"s),
       "undefined type 90", 0},
      {"redefined id", RecDef() + RecDef(), "duplicate type", 0},
      {"id below the first user id", RecDef(10), "duplicate type", 0},
      {"field number past its struct", RecDef() + Msg("\xff\x82\x03\x01\x00"s), "field numbers out of bounds", 0},
      {"huge field delta", RecDef() + Msg("\xff\x82\xf8\xff\xff\xff\xff\xff\xff\xff\xff\x00"s),
       "field numbers out of bounds", 0},
      {"64 definitions", def64 + RecValue(1, "a"), "EOF", 1},
      {"65 definitions", def64 + RecDef(129), "more than 64 type definitions", 0},
      {"nesting at 16", nested(16), "EOF", 1},
      {"nesting at 17", nested(17), "nesting deeper than 16", 0},
      {"message of 1 MiB", big(kMaxMessage), "EOF", 1},
      {"message over 1 MiB", big(kMaxMessage + 1), "over the limit", 0},
      {"count beyond the bytes left",
       RecDef() + Msg("\xff\x82\x02\x64"
                      "abc\x00"s),
       "exceeds", 0},
      {"empty message", RecDef() + std::string(1, '\0'), "empty message", 0},
      {"extra data after a value", RecDef() + Msg("\xff\x82\x00\x00"s), "extra data", 0},
      {"extra data after a definition", Msg(RecDef().substr(1) + "x"), "extra data", 0},
      {"top-level basic value", RecDef() + Msg("\x06\x00\x01x"s), "received remote type", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Got> got;
    std::string err = DecodeAll(c.stream, &got);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_EQ(got.size(), c.records);
  }
}

TEST(GobDecoder, FieldsMatchByName) {
  std::vector<Got> got;
  // Zero fields are absent on the wire, so in the second and third records the field that was not
  // sent must keep its default.
  std::string s = RecDef() + RecValue(1, "a") + RecValue(0, "b") + RecValue(2, "");
  EXPECT_EQ(DecodeAll(s, &got), "EOF");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 1u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].type, 0u);
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[2].name, "");
}

TEST(GobDecoder, ReadsThroughAReaderInPieces) {
  // 200000 bytes is far more than the 7 bytes the reader hands out per call, so the decoder must
  // refill many times within one message.
  std::string s = RecDef() + RecValue(3, std::string(200000, 'q'));
  size_t pos = 0;
  Decoder d([&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min<size_t>({buf.size(), s.size() - pos, 7});  // dribbles
    std::copy_n(s.data() + pos, n, buf.data());
    pos += n;
    return n;
  });
  Got g;
  ASSERT_TRUE(d.Decode(Rec(), [&](int f, FieldValue& v) { return f == 0 ? v.Uint(g.type) : v.String(g.name); }));
  EXPECT_EQ(g.type, 3u);
  EXPECT_EQ(g.name.size(), 200000u);
  // After the only record the reader returns 0, which must come back as end of data rather than as
  // a failure.
  Status end = d.Decode(Rec(), [](int, FieldValue& v) { return v.Skip(); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(io::IsEndOfData(end.error()));
}

TEST(GobDecoder, ReadErrorEndsTheStream) {
  // The read error's text must come through unchanged as the decode error.
  Decoder d([](std::span<uint8_t>) -> Result<size_t> { return Err("read unix x: connection reset by peer"); });
  Status st = d.Decode(Rec(), [](int, FieldValue& v) { return v.Skip(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read unix x: connection reset by peer");
}

TEST(GobEncoder, DefinitionsOncePerEncoder) {
  Encoder e;
  std::string first, second;
  auto body = [](StructWriter& w) {
    w.Uint(0, 1);
    w.String(1, "a");
  };
  e.Encode(Rec(), body, first);
  e.Encode(Rec(), body, second);
  // Ids are process-wide, so the test asks for Rec's id instead of assuming 65.
  int64_t id = TypeId(Rec());
  std::string idBytes;
  PutInt(idBytes, id);
  // The second output is only the value message: Type=1 at delta 1, Name "a" at delta 1, then the
  // terminator.
  EXPECT_EQ(Hex(second), Hex(Msg(idBytes + "\x01\x01\x01\x01"
                                           "a\x00"s)));
  // The encoder's definition of Rec is expected to be exactly as long as the hand-built one.
  EXPECT_EQ(first.size(), StructDef(id, "Rec", {{"Type", kUintId}, {"Name", kStringId}}).size() + second.size());
  std::vector<Got> got;
  EXPECT_EQ(DecodeAll(first + second, &got), "EOF");
  EXPECT_EQ(got.size(), 2u);
  // After Reset the definition is sent again under the same registry id, so the bytes must repeat
  // exactly.
  e.Reset();
  std::string again;
  e.Encode(Rec(), body, again);
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace zr::platform::gob
