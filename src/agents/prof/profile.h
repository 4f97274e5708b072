#pragma once
// A writer of pprof's profile.proto (the format `go tool pprof` reads), gzip-compressed, and the
// two recorders of this process the profiling task needs: CPU samples taken on SIGPROF and the
// stacks of every live thread of the process.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zr::agents::prof {

// A stack: return addresses, innermost first.
using Stack = std::vector<uintptr_t>;

struct ValueType {
  std::string type;
  std::string unit;
};

struct ProfileSample {
  Stack stack;
  std::vector<int64_t> values;  // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
};

// One profile: sample types, samples over stacks; symbols and mappings are resolved from this
// process (dladdr and /proc/self/maps) when it is encoded.
struct PprofProfile {
  std::vector<ValueType> sampleTypes;
  std::vector<ProfileSample> samples;
  ValueType periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;
  int64_t durationNanos = 0;
};

// The uncompressed profile.proto bytes.
std::string EncodeProto(const PprofProfile& p);
// gzip of data.
Result<std::string> Gzip(const std::string& data);

// CPU profiling of the whole process: a SIGPROF timer every 10 ms of CPU time, each tick records
// the interrupted thread's stack. One recording at a time.
Status StartCPUProfile();
// Stops the recording and returns its profile (samples/count, cpu/nanoseconds).
PprofProfile StopCPUProfile();

// The stacks of every thread of the process at this moment, one sample per thread labelled with
// its name (goroutine/count).
PprofProfile ThreadStacks();

// An empty profile of the given kind's sample types ("heap", "block", "mutex", "threadcreate").
PprofProfile EmptyProfile(const std::string& kind);

}  // namespace zr::agents::prof
