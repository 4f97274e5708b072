#pragma once
// Cuts one direction's reassembled bytes into PostgreSQL protocol 3.0 messages.
//
// GetMsg works over any byte reader with this surface (the capture reader through MsgReader, a
// plain span in tests):
//   uint64_t Remaining() const         readable bytes from the position
//   bool ReadByte(uint8_t&)             false at the end, position unchanged
//   bool Read(std::span<uint8_t>)       all or nothing
//   bool ReadInto(Body&, size_t n)      the next n bytes as the body, all or nothing
// where Body (the payload argument) has clear(): a byte vector for a copy, or the loop's view.
//   Pos Save() const / void Load(Pos)   remember and restore the position
// A message is complete only when all its bytes are readable; the length word is compared with
// the readable bytes before anything is allocated, so a bogus length costs nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

// Largest accepted length word of a typed message (one below 24 MiB).
inline constexpr uint32_t kMaxTypedLength = 0x17FFFFF;
inline constexpr std::string_view kInvalidLengthText = "Invalid length for msgtype";

enum class FrameStatus : uint8_t {
  kMessage,    // type byte and payload
  kSslAnswer,  // a one-byte answer to SSLRequest/GSSENCRequest (or a TLS record start); no payload
  kNeedMore,   // the message is not complete yet; position unchanged
  kBadLength,  // framing error "Invalid length for msgtype"; position unchanged
};

struct FrameFlags {
  // A lone 'S', 'N' or 'G' ending the readable bytes is the server's answer to an encryption
  // request: only in the response stream while a request is outstanding.
  bool encryption_answer = false;
  // A TLS record byte (0x17) where a message would begin: while encryption is undecided, which
  // also covers captures that start in the middle of an encrypted connection.
  bool tls_record = false;
};

inline constexpr uint8_t kTlsApplicationData = 0x17;

template <class Reader, class Body>
FrameStatus GetMsg(Reader& r, FrameFlags flags, uint8_t& type, Body& payload) {
  const auto start = r.Save();
  auto fail = [&](FrameStatus s) {
    r.Load(start);
    return s;
  };
  uint8_t hdr[5];
  // The common case, a typed message with its header readable: one read for type and length.
  if (r.Remaining() > 5 && !flags.tls_record) {
    if (!r.Read(std::span<uint8_t>(hdr, 5))) return fail(FrameStatus::kNeedMore);
    if (hdr[0] != 0) {
      const uint32_t len = platform::wire::Be32At(hdr + 1);
      if (len < 4 || len > kMaxTypedLength) return fail(FrameStatus::kBadLength);
      const uint32_t body = len - 4;
      if (r.Remaining() < body) return fail(FrameStatus::kNeedMore);
      if (!r.ReadInto(payload, body)) return fail(FrameStatus::kNeedMore);
      type = hdr[0];
      return FrameStatus::kMessage;
    }
    r.Load(start);
  }
  uint8_t b = 0;
  if (!r.ReadByte(b)) return FrameStatus::kNeedMore;
  uint32_t body = 0;
  if (b != 0) {
    if (flags.encryption_answer && (b == 'S' || b == 'N' || b == 'G') && r.Remaining() == 0) {
      type = b;
      payload.clear();
      return FrameStatus::kSslAnswer;
    }
    if (flags.tls_record && b == kTlsApplicationData) {
      type = 'S';
      payload.clear();
      return FrameStatus::kSslAnswer;
    }
    if (!r.Read(std::span<uint8_t>(hdr, 4))) return fail(FrameStatus::kNeedMore);
    const uint32_t len = platform::wire::Be32At(hdr);
    if (len < 4 || len > kMaxTypedLength) return fail(FrameStatus::kBadLength);
    body = len - 4;
  } else {
    // An untyped message (start-up, encryption requests): the zero byte read is the top byte of
    // its length word.
    if (!r.Read(std::span<uint8_t>(hdr, 3))) return fail(FrameStatus::kNeedMore);
    const uint32_t len = uint32_t(hdr[0]) << 16 | platform::wire::Be16At(hdr + 1);
    if (len < 4) return fail(FrameStatus::kBadLength);
    body = len - 4;
  }
  if (r.Remaining() < body) return fail(FrameStatus::kNeedMore);
  if (!r.ReadInto(payload, body)) return fail(FrameStatus::kNeedMore);
  type = b;
  return FrameStatus::kMessage;
}

// A reader over one contiguous byte span (tests, fuzzing, benchmarks).
class SpanReader {
 public:
  using Pos = size_t;
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  uint64_t Remaining() const { return data_.size() - pos_; }
  bool ReadByte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = data_[pos_++];
    return true;
  }
  bool Read(std::span<uint8_t> out) {
    if (out.size() > Remaining()) return false;
    for (size_t i = 0; i < out.size(); ++i) out[i] = data_[pos_ + i];
    pos_ += out.size();
    return true;
  }
  bool ReadInto(std::vector<uint8_t>& out, size_t n) {
    if (n > Remaining()) return false;
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  Pos Save() const { return pos_; }
  void Load(Pos p) { pos_ = p; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace zr::agents::proto::pgsql
