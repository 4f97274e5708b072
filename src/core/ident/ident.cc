#include "core/ident/ident.h"

#include <openssl/evp.h>

#include <array>

#include "platform/panic.h"

namespace zr::core::ident {
namespace {

// OpenSSL 3 looks an algorithm up in its provider tables on every use of EVP_md5(); fetching it once
// takes that lookup off every call. The fetched digest is immutable and shared by all threads; it lives
// as long as the process. A build that cannot fetch falls back to the implicit lookup.
const EVP_MD* md5() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // MD5 over memory cannot fail short of a broken OpenSSL build; treat it as a programming error.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, md5(), nullptr) != 1 || len < 8) {
    throw Panic("ident: MD5 digest failed");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace zr::core::ident
