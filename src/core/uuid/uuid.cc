/*
 * Turns count bytes from a random source into 2 × count lower-case hex digits, high nibble first.
 * Rand draws them from OpenSSL's RAND_bytes.
 */
#include "core/uuid/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "platform/panic.h"

namespace zr::core::uuid {

std::string Rand(size_t count) { return RandFrom(RAND_bytes, count); }

std::string RandFrom(Source source, size_t count) {
  // The source takes an int length, so longer counts are refused before the cast.
  if (count > INT_MAX) throw Panic("uuid: random id too long");
  std::vector<unsigned char> bytes(count);
  // A count of 0 never calls the source and yields an empty string.
  if (count > 0 && source(bytes.data(), static_cast<int>(count)) != 1) {
    throw Panic("uuid: random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * count, '0');
  for (size_t i = 0; i < count; ++i) {
    // High nibble first: byte 0x0A becomes "0a".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace zr::core::uuid
