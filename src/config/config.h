#pragma once
// The agent's one option set. Every option is a command-line flag bound to a program variable,
// and can also come from "<EnvPrefix>_NAME" environment variables, JSON configuration files, AWS
// Systems Manager Parameter Store paths and the service's per-host configuration, in that falling
// precedence. An option keeps the value of the first source that sets it, and the source is
// recorded. Registration and parsing run on the main task before any other task starts; nothing
// here takes a lock.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/values.h"
#include "platform/error.h"
#include "platform/flag/flag.h"

namespace zr::platform::aws::ssm {
class Client;
}

namespace zr::config {

// A configuration file holds one value per option (about ninety), the longest being regular
// expressions and lists of a few kilobytes; a larger file is refused rather than read whole, so
// that a device or a runaway file cannot fill memory.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;
// Parameter store: the pages read for one path (the service sends at most 10 parameters a page,
// and an account holds at most 10,000 standard parameters), and the bytes of the option names and
// values kept from all paths (a value holds 8 KiB at most).
inline constexpr size_t kMaxParameterStorePages = 1000;
inline constexpr size_t kMaxParameterStoreBytes = 4 << 20;

// Recorded source names, highest precedence first.
inline constexpr std::string_view kSourceCmdline = "cmdline";  // the process's arguments
inline constexpr std::string_view kSourceArgs = "args";        // an argument list handed to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgFile = "cfgfile";
inline constexpr std::string_view kSourceAwsPs = "awsps";
inline constexpr std::string_view kSourceAPI = "api";  // per-host configuration

// The reported state of one option.
struct CurrentOption {
  std::string Value;   // current text
  std::string Source;  // recorded source, empty when no source set it
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// The fields an agent fills in before the option set is made.
struct Template {
  std::string Name{};  // program name; names the option set and heads the usage text
  config::Version Version{};
  std::string Synopsis{};              // one line for the usage text
  std::string ConfigFile{};            // variable of config-file: comma-separated JSON files
  std::string EnvPrefix{};             // "ZR": environment variables are ZR_<NAME>
  std::string ParameterStorePrefix{};  // variable of parameter-store-prefix: comma-separated paths
  std::string BuildVersion{};          // printed by build-version
};

class Config : public Template {
 public:
  Config();
  explicit Config(Template t);
  ~Config();
  // The options point into this object, so it stays where it was made.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  // Copies a template's fields; the option set and its records stay as they are.
  Config& operator=(const Template& t);

  // Makes the option set and the seven built-in options on the first call; every call starts a
  // new, empty record of sources (registrations, hidden and sensitive marks stay).
  void Init();
  // Option names left out of the usage text and the help JSON; they need not exist yet.
  template <class... Names>
  void Hide(const Names&... names) {
    (hidden_.emplace_back(names), ...);
  }
  // Options whose current value is never shown in the clear.
  template <class... Names>
  void MarkSensitive(const Names&... names) {
    (sensitive_.emplace(names), ...);
  }

  // Registers an option bound to variable (an integer, unsigned, 64-bit integer, bool, double,
  // duration or text variable, or a flag Value such as StringSlice); its current value is the
  // default. Other kinds do not compile.
  template <class T>
  void Add(T* variable, std::string_view name, std::string_view usage) {
    if constexpr (std::is_base_of_v<platform::flag::Value, T>) {
      Flags().Var(*variable, name, usage);
    } else {
      static_assert(platform::flag::Basic<T>, "variable type not supported for option");
      Flags().Bind(variable, name, usage);
    }
  }
  // The option set itself, for the parser's typed registrations (Var with a default value).
  platform::flag::FlagSet& Flags();

  // The whole configuration pass over the process's arguments ("cmdline"), or over args
  // ("args"): arguments, environment, configuration files, parameter store. A value that its
  // option refuses fails the pass when it comes from the arguments, the environment or a file;
  // the parameter store's are skipped. version, build-version, help, h and help-json print to
  // standard output and end the process with 0.
  Status Parse();
  Status Parse(std::vector<std::string> args);

  // Option texts from NAME=VALUE environment entries that begin with EnvPrefix and "_":
  // ZR_API_TOKEN, ZR_api_token and ZR_API-TOKEN all name api-token. A later entry wins.
  std::map<std::string, std::string> Normalize(std::span<const std::string> entries) const;
  // Applies option texts under source to the options no higher source has set; unknown names
  // and refused texts are skipped without a word.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // One record per registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;
  const std::map<std::string, std::string>& Sources() const { return sources_; }

  // The usage text (all: hidden options too) and the help JSON, to standard output.
  void Usage(bool all);
  void UsageJSON(bool all, bool indent);
  std::string UsageText(bool all);
  std::string UsageJSONText(bool all, bool indent);

 private:
  Status ParseList(std::span<const std::string> args, std::string_view source);
  // Applies values under source; returns the first refusal in name order (as the parser words it)
  // and, when refused is given, its option name.
  Status Apply(std::string_view source, const std::map<std::string, std::string>& values,
               std::string* refused = nullptr);
  // The environment entries under "environ"; a refused value of an option is an error naming the
  // variable.
  Status ApplyEnvironment(std::span<const std::string> entries);
  Status ReadConfigFile(const std::string& path);
  Result<std::map<std::string, std::string>> ReadParameterStore();
  // Records source for name and for the other names of its option.
  void Record(std::string_view name, std::string_view source);
  bool IsHidden(std::string_view name) const;
  void MakeSet();

  std::unique_ptr<platform::flag::FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<platform::aws::ssm::Client> ssm_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace zr::config
