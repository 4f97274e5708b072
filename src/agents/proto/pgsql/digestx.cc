#include "agents/proto/pgsql/digestx.h"

namespace zr::agents::proto::pgsql {

// TEMPORARY stand-in until the digester lands: lower-cases and folds blanks; verb = first word.
namespace {
StatementDigest standIn(std::span<uint8_t> buf) {
  size_t w = 0;
  bool blank = true;
  for (size_t i = 0; i < buf.size(); ++i) {
    const uint8_t c = buf[i];
    if (c == '/' && i + 1 < buf.size() && buf[i + 1] == '*') {
      size_t e = i + 2;
      while (e + 1 < buf.size() && !(buf[e] == '*' && buf[e + 1] == '/')) ++e;
      i = e + 1;
      continue;
    }
    if (c <= 0x20) {
      if (!blank) buf[w++] = ' ';
      blank = true;
      continue;
    }
    buf[w++] = (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
    blank = false;
  }
  if (blank && w > 0) --w;
  StatementDigest d;
  d.digest = std::string_view(reinterpret_cast<const char*>(buf.data()), w);
  d.verb = std::string(d.digest.substr(0, d.digest.find_first_of(" ;(")));
  return d;
}
}  // namespace

StatementDigest digestStatement(std::span<uint8_t> buf, uint32_t) { return standIn(buf); }
StatementDigest digestFixed(std::span<uint8_t> buf) { return standIn(buf); }

}  // namespace zr::agents::proto::pgsql
