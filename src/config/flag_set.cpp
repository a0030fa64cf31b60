#include "config/flag_set.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "runtime/panic.h"
#include "runtime/text.h"

namespace qz::config {

using runtime::Result;

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// "_" may only separate digits, or follow a base prefix (including the bare octal 0).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'b' || b == 'o' || b == 'x') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits with base prefix (base 0 rules); `max` is the largest accepted value.
Result<uint64_t> ParseDigits(std::string_view s, uint64_t max) {
  if (s.empty()) return kParseError;
  std::string_view orig = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') base = 16, s.remove_prefix(2);
    else if (s.size() >= 3 && (s[1] | 0x20) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && (s[1] | 0x20) == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) return uint64_t{0};  // "0"
  }
  bool underscores = false, any = false, overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return kParseError;
    any = true;
    if (overflow) continue;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (!any) return kParseError;
  if (underscores && !UnderscoresOk(orig)) return kParseError;
  if (overflow || n > max) return kRangeError;
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseDigits(s, max);
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|
  auto u = ParseDigits(s, neg ? cutoff : cutoff - 1);
  if (!u) return u.error();
  return neg ? static_cast<int64_t>(uint64_t{0} - *u) : static_cast<int64_t>(*u);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kParseError;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Checks the float syntax strictly (strtod alone would accept prefixes, blanks and more) and
// returns the text strtod should read (underscores removed), or nothing.
bool FloatSyntax(std::string_view s, std::string& clean) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x';
  if (hex) i += 2;
  auto isDigit = [&](char c) { return hex ? DigitValue(c) < 16 : (c >= '0' && c <= '9'); };
  bool digits = false, underscores = false;
  for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
    if (s[i] == '_') underscores = true;
    else digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
      else digits = true;
    }
  }
  if (!digits) return false;
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
      else expDigits = true;
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its "p" exponent
  }
  if (i != s.size()) return false;
  if (underscores && !hex) return false;  // "_" only with a base prefix
  clean.clear();
  for (char c : s)
    if (c != '_') clean += c;
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  if (!FloatSyntax(s, clean)) return kParseError;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return kParseError;
  // Overflow is an error; underflow to a tiny or zero value is not.
  if (errno == ERANGE && std::isinf(v)) return kRangeError;
  return v;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return kParseError;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return kParseError;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return kParseError;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return kParseError;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return kParseError;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return kParseError;  // missing unit
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ULL * 1000000000;
    else if (unitText == "h") unit = 3600ULL * 1000000000;
    else return kParseError;
    if (v > kMax / unit) return kParseError;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return kParseError;
    }
    total += v;
    if (total > kMax) return kParseError;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kMax - 1) return kParseError;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Error BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

std::string BoolValue::String() const { return runtime::FormatBool(*p_); }

template <class T>
Error IntegerValue<T>::Set(std::string_view text) {
  constexpr int bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    auto v = ParseInt(text, bits);
    if (!v) return v.error();
    *p_ = static_cast<T>(*v);
  } else {
    auto v = ParseUint(text, bits);
    if (!v) return v.error();
    *p_ = static_cast<T>(*v);
  }
  return {};
}
template class IntegerValue<int>;
template class IntegerValue<int64_t>;
template class IntegerValue<unsigned>;
template class IntegerValue<uint64_t>;

Error FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

std::string FloatValue::String() const { return runtime::FormatFloat(*p_); }

Error DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

std::string DurationValue::String() const { return runtime::FormatDuration(*p_); }

void FlagSet::Var(Value& value, std::string name, std::string usage) {
  if (formal_.count(name)) throw runtime::Panic(name_ + " flag redefined: " + name);
  Flag f{name, std::move(usage), &value, value.String()};
  formal_.emplace(std::move(name), std::move(f));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error("no such flag -" + std::string(name));
  if (auto err = it->second.value->Set(value))
    return Error("invalid value " + runtime::Quote(value) + " for flag -" + std::string(name) + ": " + err.text());
  state_.actual.insert(std::string(name));
  return {};
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& name : state_.actual) fn(formal_.find(name)->second);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  state_.parsed = true;
  // One pass with an index: each argument is looked at once, however long the list.
  size_t next = 0;
  Error err;
  while (next < args.size()) {
    bool more = false;
    err = parseOne(args, next, more);
    if (err || !more) break;
  }
  state_.args.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return err;
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& next, bool& more) {
  more = false;
  const std::string& s = args[next];
  if (s.size() < 2 || s[0] != '-') return {};
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++next;
      return {};
    }
  }
  std::string name = s.substr(minuses);
  // Only the part before "=" is quoted back: what follows it may be a secret.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s.substr(0, s.find('=')));
  ++next;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error("flag provided but not defined: -" + name);
  Value* v = it->second.value;
  if (v->IsBoolFlag()) {
    if (hasValue) {
      if (auto err = v->Set(value))
        return Error("invalid boolean value " + runtime::Quote(value) + " for -" + name + ": " + err.text());
    } else if (auto err = v->Set("true")) {
      return Error("invalid boolean flag " + name + ": " + err.text());
    }
  } else {
    if (!hasValue && next < args.size()) {
      hasValue = true;
      value = args[next++];
    }
    if (!hasValue) return Error("flag needs an argument: -" + name);
    if (auto err = v->Set(value))
      return Error("invalid value " + runtime::Quote(value) + " for flag -" + name + ": " + err.text());
  }
  state_.actual.insert(name);
  more = true;
  return {};
}

}  // namespace qz::config
