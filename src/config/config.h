#pragma once
// The configuration engine: one option set for the whole program, filled from the command line,
// the environment ("PREFIX_NAME=value"), JSON configuration files, the AWS Systems Manager
// parameter store and (after start-up) values from the API, in that order of precedence: a source
// only fills options that no earlier source set. It records which source set each option, prints
// the usage in text and JSON, and reports the current configuration.
//
// Typical use: fill the descriptive fields, Init(), Add() every option (binding it to a variable
// of the caller's), append hidden and sensitive names, Parse(), then read the variables.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/flag_set.h"
#include "config/parameter_store.h"
#include "config/values.h"
#include "runtime/result.h"

namespace qz::config {

using runtime::Result;

// Labels of the sources that set an option ("" when it holds its default).
inline constexpr std::string_view kSourceCmdline = "cmdline";  // the process's own arguments
inline constexpr std::string_view kSourceArgs = "args";        // a list given to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

struct CurrentOption {
  std::string Value;  // the current text; "<sensitive>" for sensitive options
  std::string Source;
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated file list; option "config-file"
  std::string EnvPrefix;             // "QZ" reads QZ_LOG_LEVEL as log-level
  std::string ParameterStorePrefix;  // comma-separated paths; option "parameter-store-prefix"
  std::string BuildVersion;
  bool ConfigFileStrict = true;     // option "config-file-strict"
  std::vector<std::string> hidden;  // left out of the usage unless hidden options are shown
  std::set<std::string> sensitive;  // values never shown

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set with the engine's own options on the first call; every call empties
  // the bundle hits and the source labels.
  void Init();

  // Registers an option bound to `target`; its current value becomes the default text.
  void Add(bool& target, std::string name, std::string description);
  void Add(int& target, std::string name, std::string description);
  void Add(unsigned& target, std::string name, std::string description);
  void Add(int64_t& target, std::string name, std::string description);
  void Add(uint64_t& target, std::string name, std::string description);
  void Add(double& target, std::string name, std::string description);
  void Add(std::chrono::nanoseconds& target, std::string name, std::string description);
  void Add(std::string& target, std::string name, std::string description);
  void Add(Value& target, std::string name, std::string description);  // not owned
  // An enumeration is registered as its underlying integer kind; any other kind does not compile.
  template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  void Add(E& target, std::string name, std::string description) {
    using U = std::underlying_type_t<E>;
    static_assert(std::is_same_v<U, int> || std::is_same_v<U, unsigned> || std::is_same_v<U, int64_t> ||
                      std::is_same_v<U, uint64_t>,
                  "variable type not supported for option");
    Add(reinterpret_cast<U&>(target), std::move(name), std::move(description));
  }

  // Fills every option from all sources: the process's arguments (source "cmdline") or the given
  // list (source "args"). Version and build-version print their answer as soon as the command
  // line and the bundles are read, help and help-json once every source is; either way Parse
  // stops there and Answered() tells the caller that the program's work is done. The error
  // texts are the parser's, the file system's, the JSON reader's (each with the file name) and
  // the parameter store's.
  Error Parse();
  Error Parse(const std::vector<std::string>& args);
  // After Parse: the version or the usage was asked for and has been printed.
  bool Answered() const { return answered_; }

  // Environment entries "PREFIX_SOME_NAME=value" as option name ("some-name") -> value.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;

  // Merges late values (e.g. from the API): only options that no source set take them. Errors
  // (unknown names, bad values) are ignored.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // Print the usage to standard output.
  void Usage(bool showHidden);
  void UsageJSON(bool showHidden, bool indent);
  // The same texts, for callers that print elsewhere.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(bool showHidden, bool indent);

  // Typed reading of an option by name (the bound variables are the usual way).
  std::string Source(std::string_view name) const;
  bool IsSet(std::string_view name) const { return flags_->IsSet(name); }
  Result<std::string> GetString(std::string_view name) const;  // the text form of any option
  Result<int64_t> GetInt(std::string_view name) const;
  Result<uint64_t> GetUint(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<double> GetFloat(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;

  // After Parse: a warning about the command-line arguments that were not read (those from the
  // first one that is not an option, e.g. after "-skip-certs true"), or "" when there are none.
  // It gives their number and names the first one only when it cannot hold a sensitive value.
  std::string IgnoredArguments() const;

  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }

  // Applies the content of one configuration file (a JSON object) as its reader does; `path`
  // names the file in error texts.
  Error ApplyJson(std::string_view content, std::string_view path);

  // The arguments Parse() reads (without the program name); set once by the entry. Without them
  // Parse() reads /proc/self/cmdline.
  static void SetProcessArguments(int argc, const char* const* argv);

 private:
  Error parse(const std::vector<std::string>& args, std::string_view label);
  Error collectBundleHits(const std::vector<std::string>& args, std::string_view label);
  Error setMultiple(std::string_view source, const std::map<std::string, std::string>& values);
  Error readConfigFiles();
  Error readFile(const std::string& path);
  Result<std::map<std::string, std::string>> readParameterStore(const std::string& prefixes);
  bool isHidden(const std::string& name) const;
  // "-name", "--name" or "-name=value" for an option in `sensitive`.
  bool isSensitiveOptionWord(std::string_view word) const;
  void noteIgnoredArguments(const std::vector<std::string>& args);
  void labelSetOptions(std::string_view label);
  const Flag* lookupOrNull(std::string_view name) const { return flags_ ? flags_->Lookup(name) : nullptr; }
  void addOwned(std::unique_ptr<Value> v, std::string name, std::string description);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStore> ssmClient_;
  struct {
    size_t count = 0;
    bool firstShown = false;
    std::string first;
  } ignored_;
  bool version_ = false, buildVersion_ = false, help_ = false, helpJson_ = false;
  bool answered_ = false;
};

}  // namespace qz::config
