/*
 * Parses the kind/period option and runs the profiling loop. Each period it records or snapshots
 * one profile, encodes it, gzips it and hands it to the sender. A failed upload is only logged and
 * the loop goes on, so only a bad option or a failed CPU start ends it early.
 */
#include "agents/prof/prof.h"

#include <optional>

#include "agents/prof/profile.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::prof {

Result<ProfileOption> ParseOption(const std::string& option) {
  const auto slash = option.find('/');
  // Exactly one slash is allowed, so "cpu" and "cpu/30s/x" both fail here.
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos) {
    return Err(platform::gofmt::Sprintf("prof: option '%s' isn't type/duration", option));
  }
  ProfileOption o;
  o.kind = option.substr(0, slash);
  auto d = platform::gofmt::ParseDuration(option.substr(slash + 1));
  if (!d) return Err(platform::gofmt::Sprintf("prof: bad duration in option '%s': %v", option, d.error().Text()));
  // Zero and negative periods fail here too, e.g. "cpu/-5s".
  if (*d < kMinPeriod) return Err(platform::gofmt::Sprintf("prof: period in option '%s' is below 1s", option));
  o.period = *d;
  bool known = false;
  // The match against kKinds is case-sensitive, so "CPU" is rejected.
  for (const char* k : kKinds) known = known || o.kind == k;
  if (!known) return Err(platform::gofmt::Sprintf("prof: bad profile type in option '%s'", option));
  return o;
}

namespace detail {

std::optional<Error> RunProfile(const ProfileSender& send, const std::string& option, platform::clock::Clock& clock,
                                int64_t periods) {
  auto o = ParseOption(option);
  if (!o) return o.error();
  log::Printf("will send %s profile every %v", o->kind, o->period);
  std::string buffer;  // the one buffer, emptied after each upload
  // A negative periods value loops without end; a count stops after that many uploads.
  for (int64_t n = 0; periods < 0 || n < periods; n++) {
    const bool cpu = o->kind == "cpu";
    if (cpu) {
      if (auto st = StartCPUProfile(); !st) {
        return Error(platform::gofmt::Sprintf("prof: error starting CPU profile: %v", st.error().Text()));
      }
    }
    clock.Sleep(o->period);
    PprofProfile p = cpu ? StopCPUProfile() : o->kind == "goroutine" ? ThreadStacks() : EmptyProfile(o->kind);
    // Only the CPU profile measures the slept span; the other kinds are snapshots, so their
    // duration is zeroed.
    if (!cpu) p.durationNanos = 0;
    auto z = Gzip(EncodeProto(p));
    // A gzip failure becomes the send status without calling the sender, so it is logged like an
    // upload error.
    Status sent = z ? (buffer = std::move(*z), send(o->kind, buffer)) : Status(Err(z.error()));
    if (!sent) {
      log::Warnln("error sending", o->kind, "profile:", sent.error().Text());
    } else {
      log::Println("sent", o->kind, "profile");
    }
    buffer.clear();
  }
  return std::nullopt;
}

}  // namespace detail

Error Profile(const ProfileSender& send, const std::string& option) {
  // With -1 periods RunProfile returns only from inside the loop with an error, so the optional is
  // never empty here.
  return *detail::RunProfile(send, option, platform::clock::Real(), -1);
}

}  // namespace zr::agents::prof
