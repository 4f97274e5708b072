/*
 * Runs the configuration pass. ParseList parses the arguments and records their source, then feeds
 * the environment entries, each configuration file and the parameter store values through the
 * option set, in that order. Every later stage skips options that IsOptionSet already reports, so
 * the first stage to set an option keeps it. Record writes that stage's source under every name of
 * the option. The option set is made lazily by MakeSet and must exist before Apply, Record or a
 * file read; ParseList ensures this through Init. Refused values fail the pass for arguments,
 * environment and files, but are dropped for the parameter store and SetMultipleWithSource.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/options_json.h"
#include "platform/aws/config.h"
#include "platform/aws/ssm.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

extern char** environ;

namespace zr::config {
namespace {

// Splits at every sep and keeps empty pieces: "" gives one empty string, and "a,,b" gives "a", "",
// "b". An empty piece of ParameterStorePrefix therefore becomes the path "/".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The process's arguments after the program name.
std::vector<std::string> ProcessArgs() {
  // The file holds each argument followed by a NUL byte; if it cannot be read, all is empty and no
  // arguments result.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // An empty argument shows as two adjacent NULs and is kept as ""; the final NUL ends the loop
  // without adding an extra empty argument.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Go's text of a failed system call on a path: "open /x: no such file or directory".
std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  // Only an ASCII capital first letter is lowered, so ENOENT on /x gives "open /x: no such file or
  // directory".
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return std::string(op) + " " + std::string(path) + ": " + why;
}

// Used both for the fstat size and for growth seen while reading, e.g. "/p: larger than 1048576
// bytes".
std::string TooLarge(const std::string& path) {
  return path + ": larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
}

// Flushes stdout first so the text is written before platform::task::Exit ends the process with
// status 0.
[[noreturn]] void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  platform::task::Exit(0);
}

}  // namespace

Config::Config() = default;
Config::Config(Template t) : Template(std::move(t)) {}
Config::~Config() = default;

Config& Config::operator=(const Template& t) {
  static_cast<Template&>(*this) = t;
  return *this;
}

// Only the first call creates the set. help and h share help_, so either name turns help on; Hide
// only records names.
void Config::MakeSet() {
  if (flags_) return;
  flags_ = std::make_unique<platform::flag::FlagSet>(Name);
  flags_->Bind(&ConfigFile, "config-file", "Read configuration from this array of files");
  flags_->Bind(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  flags_->Var(&version_, "version", false, "Show version and exit");
  flags_->Var(&build_version_, "build-version", false, "Show build version and exit");
  flags_->Var(&help_, "help", false, "Show this usage message");
  flags_->Var(&help_, "h", false, "Show this usage message");
  flags_->Var(&help_json_, "help-json", false, "Show this usage message as JSON");
  Hide("h", "build-version");
}

// Runs at the start of every ParseList, so each pass records sources from scratch while
// registrations and current values stay.
void Config::Init() {
  MakeSet();
  sources_.clear();
}

platform::flag::FlagSet& Config::Flags() {
  MakeSet();
  return *flags_;
}

bool Config::IsHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

// Needs flags_ to exist. Writing the source under every alias lets CurrentConfig report
// tag-blacklist and tag-denylist alike.
void Config::Record(std::string_view name, std::string_view source) {
  for (const auto& n : flags_->Aliases(name)) sources_[n] = std::string(source);
}

Status Config::Apply(std::string_view source, const std::map<std::string, std::string>& values, std::string* refused) {
  if (values.empty()) return {};
  // Set-ness is taken once, before any entry applies.
  std::set<std::string> already;
  // Because of the snapshot, an entry applied earlier in this call does not block a later one,
  // even under another name of the same option; only higher sources block.
  for (const auto& [name, text] : values) {
    if (flags_->IsOptionSet(name)) already.insert(name);
  }
  // first stays a success until the first refusal. Map order makes that the refusal of the lowest
  // name; later refusals are skipped while other entries still apply.
  Status first;
  for (const auto& [name, text] : values) {
    if (already.contains(name)) continue;
    if (auto st = flags_->Set(name, text); !st) {
      if (first) {
        const platform::flag::Flag* f = flags_->Lookup(name);
        // Words the error as the parser words a refused command-line value, falling back to the
        // raw error for a name with no flag.
        first = Err(f ? platform::flag::InvalidValue(*f, text, st.error()) : st.error());
        if (refused) *refused = name;
      }
      continue;
    }
    Record(name, source);
  }
  return first;
}

Status Config::ApplyEnvironment(std::span<const std::string> entries) {
  // Other programs share the prefix, so names of no option are left alone; a value that an option
  // refuses fails as it would on the command line.
  std::map<std::string, std::string> known;
  for (auto& [name, text] : Normalize(entries)) {
    if (flags_->Lookup(name)) known.emplace(name, std::move(text));
  }
  std::string refused;
  auto st = Apply(kSourceEnviron, known, &refused);
  if (st) return st;
  // The variable as written; a later entry for the same option wins, as in Normalize.
  std::string variable;
  // Each entry is normalized alone to see whether it names the refused option; ZR_MAX_CONN=abc
  // yields max-conn, so the variable is ZR_MAX_CONN. The last match is kept, as Normalize keeps
  // the last value.
  for (const auto& e : entries) {
    if (Normalize(std::span(&e, 1)).contains(refused)) variable = e.substr(0, e.find('='));
  }
  return Err(variable + ": " + st.error().Text());
}

std::map<std::string, std::string> Config::Normalize(std::span<const std::string> entries) const {
  std::map<std::string, std::string> out;
  // The prefix match is case-sensitive: with EnvPrefix ZR, zr_lower=1 and ZRX_A=1 give nothing,
  // and ZR=1 lacks the underscore.
  const std::string prefix = EnvPrefix + "_";
  for (const auto& e : entries) {
    if (!e.starts_with(prefix)) continue;
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Only the part after the prefix is rewritten: API_TOKEN becomes api-token, and a dash passes
    // through unchanged.
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    // The value is everything after the first '=', so ZR_LOG-DIR=/x=y gives "/x=y".
    out[name] = e.substr(eq + 1);
  }
  return out;
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  // MakeSet lets this run before Init or Parse. Names of no option are dropped here and refusals
  // are discarded, so this call never fails.
  MakeSet();
  std::map<std::string, std::string> known;
  for (const auto& [name, text] : values) {
    if (flags_->Lookup(name)) known.emplace(name, text);
  }
  (void)Apply(source, known);
}

Status Config::ReadConfigFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; the descriptor is only
  // read if it names a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved before any later call can change it.
    const int err = errno;
    // The template's default files may be absent; a file the user named must exist.
    if (flags_->IsOptionSet("config-file")) return Err(PathError("open", path, err));
    return {};
  }
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};  // unreadable: skipped
  if (S_ISDIR(st.st_mode)) return {};  // a read would fail: skipped
  // Devices, FIFOs and sockets are errors, whether the user named them or they are defaults.
  if (!S_ISREG(st.st_mode)) return Err(path + ": not a regular file");
  // Checked before reading so that a huge file is never loaded; a file of exactly 1048576 bytes
  // passes.
  if (st.st_size > static_cast<off_t>(kMaxConfigFileBytes)) return Err(TooLarge(path));
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};  // unreadable: skipped
    if (n == 0) break;
    // The file may have grown since fstat.
    if (bytes.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) return Err(TooLarge(path));
    bytes.append(buf, static_cast<size_t>(n));
  }

  auto values = DecodeOptionsJSON(bytes);
  if (!values) return Err(path + ": " + values.error().Text());
  // The snapshot works as in Apply: earlier files and higher sources win, but names within this
  // file do not block each other.
  std::set<std::string> already;
  for (const auto& [name, text] : *values) {
    if (flags_->IsOptionSet(name)) already.insert(name);
  }
  for (const auto& [name, text] : *values) {
    const platform::flag::Flag* f = flags_->Lookup(name);
    if (!f || already.contains(name)) continue;
    // The first refusal ends this file with an error; entries applied before it keep their values
    // and the cfgfile source.
    if (auto st = flags_->Set(name, text); !st) return Err(platform::flag::InvalidValue(*f, text, st.error()));
    Record(name, kSourceCfgFile);
  }
  return {};
}

Result<std::map<std::string, std::string>> Config::ReadParameterStore() {
  std::map<std::string, std::string> out;
  // A running total across all paths, not per path.
  size_t kept = 0;
  for (std::string path : Split(ParameterStorePrefix, ',')) {
    // /agents/db and /agents/db/ query the same path, and an empty piece becomes "/".
    if (!path.ends_with('/')) path += '/';
    std::string token;
    // The tokens sent for this path, by hash: a store that hands one out again would be paged
    // through forever.
    std::set<size_t> sent;
    for (size_t pages = 1;; pages++) {
      auto page = ssm_->GetParametersByPath({.Path = path, .WithDecryption = true, .NextToken = token});
      if (!page) return Err(page.error());
      if (!page->has_value()) return Err("unexpected EOF");
      for (const auto& p : (*page)->Parameters) {
        if (!p) continue;
        const std::string name = p->Name.value_or("");
        // Drops names no longer than the path, such as the path itself; a name outside the path
        // keeps its full text as key and so names no option.
        if (name.size() <= path.size()) continue;
        std::string key = name.starts_with(path) ? name.substr(path.size()) : name;
        // Only options are kept: other parameters under the path are not this program's.
        if (!flags_->Lookup(key) || out.contains(key)) continue;
        // Duplicates were skipped above, so the first value seen for an option is kept and counted
        // once, across pages and paths; the key's length counts too.
        kept += key.size() + p->Value.value_or("").size();
        // The test runs after adding, so the entry that crosses 4194304 bytes fails the whole
        // read.
        if (kept > kMaxParameterStoreBytes) {
          return Err(platform::gofmt::Sprintf("parameter store: the option values are larger than %d bytes",
                                              kMaxParameterStoreBytes));
        }
        out.emplace(std::move(key), p->Value.value_or(""));
      }
      const std::string& next = (*page)->NextToken;
      if (next.empty()) break;
      // Tokens are compared by hash. A token returned on both page 1 and page 2 fails after 2
      // pages.
      if (!sent.insert(std::hash<std::string>{}(next)).second) {
        return Err(
            platform::gofmt::Sprintf("parameter store path %s: page token repeated after %d pages", path, pages));
      }
      // Runs after the repeat test and before the next request, so one path never takes more than
      // 1000 requests.
      if (pages == kMaxParameterStorePages) {
        return Err(
            platform::gofmt::Sprintf("parameter store path %s: more than %d pages", path, kMaxParameterStorePages));
      }
      token = next;
    }
  }
  return out;
}

Status Config::ParseList(std::span<const std::string> args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return Err("invalid character in environment prefix: '='");

  if (auto st = flags_->Parse(args); !st) return st;
  // Only options the arguments set are visited; they get this pass's source name.
  flags_->Visit([&](const platform::flag::Flag& f) { Record(f.Name, source); });
  // Version output comes before the environment or files are read, so a refused environment value
  // cannot prevent it.
  if (version_) PrintAndExit(platform::gofmt::Sprintf("%s version %v\n", Name, Version));
  if (build_version_) PrintAndExit(BuildVersion + "\n");

  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  if (auto st = ApplyEnvironment(env); !st) return st;

  // Split after the environment, so ZR_CONFIG_FILE can replace the default list; files are read in
  // list order, and the first error stops the pass.
  for (const auto& path : Split(ConfigFile, ',')) {
    if (auto st = ReadConfigFile(path); !st) return st;
  }

  // The prefix may come from any earlier source. The AWS configuration is loaded only when a
  // prefix is set; load and paging errors fail the pass.
  if (!ParameterStorePrefix.empty()) {
    auto aws = platform::aws::LoadDefaultConfig();
    if (!aws) return Err(aws.error());
    ssm_ = std::make_unique<platform::aws::ssm::Client>(platform::aws::ssm::Client::NewFromConfig(std::move(*aws)));
    auto values = ReadParameterStore();
    if (!values) return Err(values.error());
    (void)Apply(kSourceAwsPs, *values);
  }

  // Help is handled only after every source has applied, so a failing source fails the pass before
  // help prints.
  if (help_json_) PrintAndExit(UsageJSONText(false, false));
  if (help_) PrintAndExit(UsageText(false));
  return {};
}

Status Config::Parse() { return ParseList(ProcessArgs(), kSourceCmdline); }

Status Config::Parse(std::vector<std::string> args) { return ParseList(args, kSourceArgs); }

// Before any MakeSet call the result is empty. Otherwise every registered option, hidden ones
// included, gets its current text, its recorded source (or empty) and its sensitive mark.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const platform::flag::Flag& f) {
    auto src = sources_.find(f.Name);
    out[f.Name] = CurrentOption{f.Val->String(), src == sources_.end() ? std::string() : src->second,
                                sensitive_.contains(f.Name)};
  });
  return out;
}

}  // namespace zr::config
