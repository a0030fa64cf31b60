#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/ssm_client.h"
#include "runtime/strings.h"
#include "runtime/text.h"

extern char** environ;

namespace qz::config {

namespace {

// A configuration file larger than this is refused rather than read into memory whole.
constexpr size_t kMaxConfigFileSize = 16 << 20;

std::optional<std::vector<std::string>>& ProcessArguments() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

std::vector<std::string> ReadProcessArguments() {
  if (ProcessArguments()) return *ProcessArguments();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The system's text for an errno value, starting in lower case like other error texts here.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Where a JSON syntax error is and what kind it is, without the text around it: the reader's
// own message quotes what it "last read", which may be a token or a password.
std::string JsonSyntaxError(std::string_view path, std::string_view content, const nlohmann::json::parse_error& e) {
  // e.byte counts the characters read, the offending one included.
  size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, content.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (content[i] == '\n') ++line, lineStart = i + 1;
  }
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing
  // value - invalid literal; last read: '...'; expected ..." keeps "syntax error ... literal".
  std::string_view what = e.what();
  if (auto head = what.find(": "); head != std::string_view::npos) what.remove_prefix(head + 2);
  what = what.substr(0, what.find("; last read:"));
  return fmt::format("{}: line {}, column {}: {}", path, line, at - lineStart + 1, what);
}

void WriteStdout(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// %-Ns: pads to `width` characters (UTF-8 sequences count once).
std::string PadRight(const std::string& s, size_t width) {
  size_t runes = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++runes;
  return runes >= width ? s : s + std::string(width - runes, ' ');
}

}  // namespace

Config::Config() = default;
Config::~Config() = default;

void Config::SetProcessArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProcessArguments() = std::move(args);
}

void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    Add(ConfigFile, "config-file", "Read configuration from this array of files");
    Add(ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(version_, "version", "Show version and exit");
    Add(buildVersion_, "build-version", "Show build version and exit");
    Add(help_, "help", "Show this usage message");
    Add(help_, "h", "Show this usage message");
    Add(helpJson_, "help-json", "Show this usage message as JSON");
    hidden.push_back("h");
    hidden.push_back("build-version");
    sensitive.clear();
  }
  bundles_.clear();
  sources_.clear();
}

void Config::addOwned(std::unique_ptr<Value> v, std::string name, std::string description) {
  Init();
  flags_->Var(*v, std::move(name), std::move(description));
  owned_.push_back(std::move(v));
}

void Config::Add(bool& t, std::string n, std::string d) { addOwned(std::make_unique<BoolValue>(t), n, d); }
void Config::Add(int& t, std::string n, std::string d) { addOwned(std::make_unique<IntValue>(t), n, d); }
void Config::Add(unsigned& t, std::string n, std::string d) { addOwned(std::make_unique<UintValue>(t), n, d); }
void Config::Add(int64_t& t, std::string n, std::string d) { addOwned(std::make_unique<Int64Value>(t), n, d); }
void Config::Add(uint64_t& t, std::string n, std::string d) { addOwned(std::make_unique<Uint64Value>(t), n, d); }
void Config::Add(double& t, std::string n, std::string d) { addOwned(std::make_unique<FloatValue>(t), n, d); }
void Config::Add(std::chrono::nanoseconds& t, std::string n, std::string d) {
  addOwned(std::make_unique<DurationValue>(t), n, d);
}
void Config::Add(std::string& t, std::string n, std::string d) { addOwned(std::make_unique<StringValue>(t), n, d); }
void Config::Add(Value& t, std::string n, std::string d) {
  Init();
  flags_->Var(t, std::move(n), std::move(d));
}

Error Config::Parse() { return parse(ReadProcessArguments(), kSourceCmdline); }
Error Config::Parse(const std::vector<std::string>& args) { return parse(args, kSourceArgs); }

void Config::labelSetOptions(std::string_view label) {
  flags_->Visit([&](const Flag& f) {
    if (!sources_.count(f.name)) sources_[f.name] = std::string(label);
  });
}

Error Config::parse(const std::vector<std::string>& args, std::string_view label) {
  Init();
  answered_ = false;
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");

  if (auto err = collectBundleHits(args, label)) return err;

  if (!ParameterStorePrefix.empty()) {
    auto client = NewSsmClient();
    if (!client) return client.error();
    if (!*client) return Error("failed to create ssm client");
    ssmClient_ = std::move(*client);
  }

  // Options selected by command-line bundles first, then the options given explicitly (which
  // override bundle items); both carry the command line's label.
  if (auto err = setMultiple(kSourceCmdline, bundles_[std::string(kSourceCmdline)])) return err;
  if (auto err = setMultiple(kSourceArgs, bundles_[std::string(kSourceArgs)])) return err;
  if (auto err = flags_->Parse(args)) return err;
  labelSetOptions(label);
  noteIgnoredArguments(args);

  if (version_) {
    WriteStdout(Name + " version " + Version.String() + "\n");
    answered_ = true;
    return {};
  }
  if (buildVersion_) {
    WriteStdout(BuildVersion + "\n");
    answered_ = true;
    return {};
  }

  (void)setMultiple(kSourceEnviron, Normalize(ProcessEnvironment()));
  if (auto err = setMultiple(kSourceEnviron, bundles_[std::string(kSourceEnviron)])) return err;

  if (!ConfigFile.empty()) {
    if (auto err = readConfigFiles()) return err;
  }
  if (auto err = setMultiple(kSourceCfgfile, bundles_[std::string(kSourceCfgfile)])) return err;

  auto stored = readParameterStore(ParameterStorePrefix);
  if (!stored) return stored.error();
  (void)setMultiple(kSourceAwsps, *stored);

  if (helpJson_) {
    // Machine readers get every option with its scope, so that they can tell hidden ones apart.
    UsageJSON(true, false);
    answered_ = true;
    return {};
  }
  if (help_) {
    Usage(false);
    answered_ = true;
    return {};
  }
  return {};
}

// The pre-pass: runs the command line, the environment and the configuration files once to learn
// which bundle presets each of them selects and to make the parameter-store prefix known. Each
// phase fills only options that earlier phases left unset, as the main pass does, so it reads
// the same configuration files the main pass will read. The "set" state, the labels and the file
// list are restored afterwards; values stay in their variables and are set again identically.
Error Config::collectBundleHits(const std::vector<std::string>& args, std::string_view label) {
  const FlagSet::State saved = flags_->SaveState();
  const std::string savedConfigFile = ConfigFile;
  std::set<std::string> counted;
  auto record = [&](std::string_view phase) {
    std::map<std::string, std::string> hits;
    flags_->Visit([&](const Flag& f) {
      auto* bundle = dynamic_cast<Bundle*>(f.value);
      if (!bundle || !bundle->Selected() || !counted.insert(f.name).second) return;
      for (auto& [name, value] : bundle->Items()) hits[name] = value;
    });
    bundles_[std::string(phase)] = std::move(hits);
  };
  auto restore = [&] {
    flags_->RestoreState(saved);
    ConfigFile = savedConfigFile;
    sources_.clear();
  };

  if (auto err = flags_->Parse(args)) {
    restore();
    return err;
  }
  labelSetOptions(label);
  record(label);
  (void)setMultiple(kSourceEnviron, Normalize(ProcessEnvironment()));
  record(kSourceEnviron);
  if (!ConfigFile.empty()) {
    if (auto err = readConfigFiles()) {
      restore();
      return err;
    }
  }
  record(kSourceCfgfile);
  restore();
  return {};
}

bool Config::isSensitiveOptionWord(std::string_view word) const {
  if (word.size() < 2 || word[0] != '-') return false;
  word.remove_prefix(word[1] == '-' ? 2 : 1);
  return sensitive.count(std::string(word.substr(0, word.find('=')))) > 0;
}

// Only the count is safe to say in general: the arguments after a slip such as "-skip-certs
// true" are often further options, and some of them carry secrets. The first word is named
// unless it is a sensitive option ("-api-token=...") or what a sensitive option given an empty
// value ("-api-token= SECRET") probably meant to carry.
void Config::noteIgnoredArguments(const std::vector<std::string>& args) {
  ignored_ = {};
  const auto& rest = flags_->Args();
  ignored_.count = rest.size();
  if (rest.empty()) return;
  const size_t stop = args.size() - rest.size();
  std::string_view before = stop > 0 ? std::string_view(args[stop - 1]) : std::string_view();
  if (before == "--" && stop > 1) before = args[stop - 2];
  bool secret = isSensitiveOptionWord(rest.front()) || (isSensitiveOptionWord(before) && before.ends_with('='));
  if (!secret) ignored_.first = rest.front();
  ignored_.firstShown = !secret;
}

std::string Config::IgnoredArguments() const {
  if (ignored_.count == 0) return "";
  std::string text = fmt::format("ignoring {} command-line argument{} from the first one that is not an option",
                                 ignored_.count, ignored_.count == 1 ? "" : "s");
  if (!ignored_.firstShown) return text + " (not shown: it belongs to a sensitive option)";
  return text + ": " + runtime::Quote(ignored_.first);
}

Error Config::setMultiple(std::string_view source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  std::set<std::string> already;
  flags_->Visit([&](const Flag& f) { already.insert(f.name); });
  Error last;
  for (const auto& [name, text] : values) {
    if (already.count(name)) continue;
    if (auto err = flags_->Set(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  const std::string head = EnvPrefix + "_";
  for (const auto& entry : entries) {
    if (entry.compare(0, head.size(), head) != 0) continue;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(head.size(), eq - head.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

Error Config::readConfigFiles() {
  // The list is fixed before reading: a file that names "config-file" changes the option, not
  // the files read now.
  for (const auto& path : runtime::Split(ConfigFile, ',')) {
    if (auto err = readFile(path)) return err;
  }
  return {};
}

Error Config::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The default list may name absent files; a file the user named must exist unless
    // config-file-strict is off.
    auto src = Source("config-file");
    bool named = src == kSourceCmdline || src == kSourceArgs || src == kSourceEnviron;
    if (named && ConfigFileStrict) return Error("open " + path + ": " + ErrnoText(err));
    return {};
  }
  std::string content;
  char buf[65536];
  bool readFailed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxConfigFileSize) {
      ::close(fd);
      return Error(path + ": larger than " + std::to_string(kMaxConfigFileSize) + " bytes");
    }
  }
  ::close(fd);
  if (readFailed) return {};  // e.g. a directory: opened but unreadable, skipped
  return ApplyJson(content, path);
}

Error Config::ApplyJson(std::string_view content, std::string_view path) {
  if (!flags_) Init();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(JsonSyntaxError(path, content, e));
  } catch (const nlohmann::json::out_of_range&) {
    // The only range error of the reader: a number too large for a double.
    return Error(std::string(path) + ": a number is out of range");
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("{}: invalid JSON (error {})", path, e.id));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error(std::string(path) + ": the configuration is not a JSON object");
  for (const auto& [name, value] : doc.items()) {
    if (flags_->IsSet(name) || !flags_->Lookup(name)) continue;
    std::string text;
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_boolean()) text = runtime::FormatBool(value.get<bool>());
    else if (value.is_number()) text = runtime::FormatFloat(value.get<double>());
    else return Error(std::string(path) + ": option " + name + ": the value must be a string, a number, true or false");
    if (auto err = flags_->Set(name, text)) return Error(std::string(path) + ": " + err.text());
    sources_[name] = std::string(kSourceCfgfile);
  }
  return {};
}

Result<std::map<std::string, std::string>> Config::readParameterStore(const std::string& prefixes) {
  std::map<std::string, std::string> out;
  if (prefixes.empty()) return out;
  if (!ssmClient_) return Error("failed to create ssm client");
  for (auto prefix : runtime::Split(prefixes, ',')) {
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    while (true) {
      auto page = ssmClient_->GetParametersByPath(prefix, token);
      if (!page) return page.error();
      for (const auto& p : page->Parameters) {
        if (!p) continue;
        std::string name = p->Name.value_or("");
        if (name.size() <= prefix.size()) continue;
        std::string key = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
        if (out.count(key)) continue;  // an earlier prefix or page wins
        out[key] = p->Value.value_or("");
      }
      if (page->NextToken.empty() || page->NextToken == token) break;
      token = page->NextToken;
    }
  }
  return out;
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  // Init would forget which source set each option, which these late values must respect.
  if (!flags_) Init();
  std::map<std::string, std::string> plain, bundled;
  flags_->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    if (auto* bundle = dynamic_cast<Bundle*>(f.value)) {
      if (bundle->Selected() || !bundle->HasPreset(it->second)) return;
      if (flags_->Set(f.name, it->second)) return;
      sources_[f.name] = std::string(source);
      for (auto& [name, value] : bundle->Items()) bundled[name] = value;
      return;
    }
    plain[f.name] = it->second;
  });
  (void)setMultiple(source, plain);
  (void)setMultiple(source, bundled);
}

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const Flag& f) {
    bool secret = sensitive.count(f.name) > 0;
    out[f.name] = CurrentOption{secret ? "<sensitive>" : f.value->String(), Source(f.name), secret};
  });
  return out;
}

bool Config::isHidden(const std::string& name) const {
  for (const auto& h : hidden)
    if (h == name) return true;
  return false;
}

std::string Config::UsageText(bool showHidden) {
  Init();
  std::string out = Name + " is " + Synopsis + "\n\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!showHidden && isHidden(f.name)) return;
    std::string head = "  -" + f.name + "=" + runtime::Quote(f.defValue);
    if (head.size() <= 30) head = PadRight(head, 30);
    else head += "\n" + std::string(30, ' ');
    out += head + " " + f.usage + "\n";
  });
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!showHidden && isHidden(f.name)) return;
    std::string current = sensitive.count(f.name) ? "<sensitive>" : f.value->String();
    out += "  -" + PadRight(f.name, 27) + " " + runtime::Quote(current) + "\n";
  });
  return out;
}

std::string Config::UsageJSONText(bool showHidden, bool indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  doc["options"] = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const Flag& f) {
    bool isHid = isHidden(f.name);
    if (!showHidden && isHid) return;
    nlohmann::ordered_json spec;
    spec["name"] = f.name;
    spec["description"] = f.usage;
    spec["default"] = f.defValue;
    if (showHidden) spec["scope"] = isHid ? "hidden" : "public";
    doc["options"].push_back(std::move(spec));
  });
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the whole output.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void Config::Usage(bool showHidden) { WriteStdout(UsageText(showHidden)); }
void Config::UsageJSON(bool showHidden, bool indent) { WriteStdout(UsageJSONText(showHidden, indent)); }

namespace {
template <class V>
const V* As(const Flag* f) {
  return f ? dynamic_cast<const V*>(f->value) : nullptr;
}
Error NoSuchOption(std::string_view name) { return Error("no such flag -" + std::string(name)); }
Error WrongKind(std::string_view name, const char* kind) {
  return Error("option " + std::string(name) + " is not " + kind);
}
}  // namespace

Result<std::string> Config::GetString(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  return f->value->String();
}

Result<int64_t> Config::GetInt(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  if (auto* v = As<Int64Value>(f)) return v->get();
  if (auto* v = As<IntValue>(f)) return int64_t{v->get()};
  return WrongKind(name, "a signed integer");
}

Result<uint64_t> Config::GetUint(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  if (auto* v = As<Uint64Value>(f)) return v->get();
  if (auto* v = As<UintValue>(f)) return uint64_t{v->get()};
  return WrongKind(name, "an unsigned integer");
}

Result<bool> Config::GetBool(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  if (auto* v = As<BoolValue>(f)) return v->get();
  return WrongKind(name, "a boolean");
}

Result<double> Config::GetFloat(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  if (auto* v = As<FloatValue>(f)) return v->get();
  return WrongKind(name, "a float");
}

Result<std::chrono::nanoseconds> Config::GetDuration(std::string_view name) const {
  const Flag* f = lookupOrNull(name);
  if (!f) return NoSuchOption(name);
  if (auto* v = As<DurationValue>(f)) return v->get();
  return WrongKind(name, "a duration");
}

}  // namespace qz::config
