#pragma once
// Readers of a process's resource use from /proc: its IO counters and the number of its open
// descriptors. The package start tries each once on the agent's own process and records whether
// it works.
#include <cstdint>
#include <cstdio>

#include "platform/error.h"

namespace zr::agents::sys::ps {

struct ioStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;
  bool operator==(const ioStats&) const = default;
};

// The "key: value" lines of an io file up to the first read error (a last line without its line
// feed is not used). A value that is not a decimal 64-bit number fails the whole read.
Result<ioStats> parseIOstats(std::FILE* in);
// /proc/<pid>/io read through the caller's buffer.
Result<ioStats> ReadIOStats(uint32_t pid, char* buf, size_t bufLen);

// Open descriptors of a process (entries of /proc/<pid>/fdinfo/), 0 when unreadable.
uint32_t getFileDescriptorCount(uint32_t pid);
// Entries of an open directory besides "." and "..", by raw getdents64 calls that read only the
// record lengths; 0 on any failure. Not reentrant: it works in one shared buffer.
uint32_t getDentCount(int32_t fd);

// Outcomes of the start-up probes.
bool IOStatsAvailable();
bool UseGetdents();

namespace detail {
// Tests: choose the counting method of getFileDescriptorCount.
void SetUseGetdentsForTest(bool on);
}  // namespace detail

}  // namespace zr::agents::sys::ps
