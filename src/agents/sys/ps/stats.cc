/*
 * Reads a process's resource use from /proc: the counters in /proc/<pid>/io and the number of
 * entries under /proc/<pid>/fdinfo/. A flag chooses how descriptors are counted: by raw getdents64
 * calls that only walk the record lengths, or by readdir. StartProbes runs both readers once on
 * the agent's own pid and stores in two atomics whether each works. IOStatsAvailable and
 * UseGetdents read those atomics after internal::S() has made sure the package start ran.
 */
#include "agents/sys/ps/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agents/sys/ps/proc.h"
#include "agents/sys/ps/state.h"
#include "core/os/os.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"

namespace zr::agents::sys::ps {

namespace {

constexpr size_t kDentBuffer = 262144;
constexpr size_t kMinRecord = 21;  // a getdents64 record is longer than 20 bytes
constexpr size_t kRecLenOffset = 16;

std::atomic<bool> ioStatsAvailable{false};
std::atomic<bool> useGetdents{false};

// The record length is read as two bytes, low byte first, at offset 16 of the record.
uint16_t RecLen(const uint8_t* p) { return static_cast<uint16_t>(p[kRecLenOffset] | p[kRecLenOffset + 1] << 8); }

std::string FdinfoPath(uint32_t pid) { return ProcRoot() + "/" + std::to_string(pid) + "/fdinfo/"; }

}  // namespace

Result<ioStats> parseIOstats(std::FILE* in) {
  std::map<std::string, uint64_t, std::less<>> values;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) break;
    const std::string_view t = platform::strings::TrimASCIISpace(line);
    const size_t sep = t.find(": ");
    // Skips a line with no ": ", an empty key, or nothing after the separator; "wchar: " trims to
    // "wchar:" and is skipped.
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= t.size()) continue;
    const std::string_view key = t.substr(0, sep), text = t.substr(sep + 2);
    auto v = platform::strconv::ParseUint(text, 10, 64);
    // One bad value fails the whole read, even after good lines.
    if (!v) {
      const char* why = v.error() == platform::strconv::NumError::kRange ? "value out of range" : "invalid syntax";
      return Err("strconv.ParseUint: parsing \"" + std::string(text) + "\": " + why);
    }
    // A repeated key keeps its last value.
    values[std::string(key)] = *v;
  }
  // Keys absent from the file read as 0, but a file with no usable line is an error.
  if (values.empty()) return Err("failed to parse any IO counters");
  auto get = [&](std::string_view k) {
    auto it = values.find(k);
    return it == values.end() ? uint64_t{0} : it->second;
  };
  return ioStats{get("rchar"),
                 get("wchar"),
                 get("syscr"),
                 get("syscw"),
                 get("read_bytes"),
                 get("write_bytes"),
                 get("cancelled_write_bytes")};
}

Result<ioStats> ReadIOStats(uint32_t pid, char* buf, size_t bufLen) {
  const std::string path = ProcRoot() + "/" + std::to_string(pid) + "/io";
  // The "e" flag opens the file with close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return Err(core::os::PathError("open", path, errno));
  // The stream reads through the caller's buffer, which only has to live until the fclose below.
  std::setvbuf(f, buf, _IOFBF, bufLen);
  auto r = parseIOstats(f);
  std::fclose(f);
  return r;
}

uint32_t getDentCount(int32_t fd) {
  // Allocated once and shared by every call, which makes the function not reentrant.
  static std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDentBuffer]);
  uint8_t* buf = buffer.get();
  uint64_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, kDentBuffer);
    // Zero means the directory is exhausted; the records of "." and ".." are subtracted, so 7
    // records give 5.
    if (n == 0) return count < 2 ? 0 : static_cast<uint32_t>(count - 2);
    // A negative return (a bad descriptor or not a directory) or a read too short for one record
    // fails the count.
    if (n < static_cast<long>(kMinRecord)) return 0;  // failed, or too short for a record
    const size_t end = static_cast<size_t>(n);
    size_t pos = 0;
    for (;;) {
      if (end - pos < kMinRecord) return 0;
      const uint16_t len = RecLen(buf + pos);
      if (len < kMinRecord) return 0;
      pos += len;
      count++;
      if (pos >= end) break;
    }
  }
}

uint32_t getFileDescriptorCount(uint32_t pid) {
  const std::string path = FdinfoPath(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (useGetdents.load()) {
    const int fl = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared before the raw reads if it is set.
    if (fl >= 0 && (fl & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    const uint32_t n = getDentCount(fd);
    ::close(fd);
    return n;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint32_t n = 0;
  // readdir returns null both at the end and on error; errno, reset here, tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  const bool failed = errno != 0;
  ::closedir(d);
  return failed ? 0 : n;
}

bool IOStatsAvailable() {
  (void)internal::S();
  return ioStatsAvailable.load();
}

bool UseGetdents() {
  (void)internal::S();
  return useGetdents.load();
}

namespace detail {
void SetUseGetdentsForTest(bool on) {
  (void)internal::S();
  useGetdents.store(on);
}
}  // namespace detail

namespace internal {

void StartProbes() {
  const auto pid = static_cast<uint32_t>(::getpid());
  char buf[512];
  ioStatsAvailable.store(ReadIOStats(pid, buf, sizeof buf).has_value());
  // The flag is set first so that the probe takes the getdents path. It is kept only if the count
  // is above 0, which a working path reaches because the directory descriptor it opened is itself
  // listed.
  useGetdents.store(true);
  useGetdents.store(getFileDescriptorCount(pid) > 0);
}

}  // namespace internal

}  // namespace zr::agents::sys::ps
