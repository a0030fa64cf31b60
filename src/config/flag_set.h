#pragma once
// The command-line option parser: typed options with a recorded default text, parsed with the
// classic single-or-double-dash grammar ("-name=value", "-name value", booleans only with "=",
// "--" or the first non-option ends the parse). It also sets options by name, remembers which
// options were set, and visits set options and all options in lexical order of their names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qz::config {

using runtime::Error;

// Anything an option can hold: it takes a text and gives its current text back.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option is true when given alone and takes a value only after "=".
  virtual bool IsBoolFlag() const { return false; }
};

// Number and duration readers of the option grammar. They return "parse error" or
// "value out of range" as their error text.
// Integers: optional sign (signed kinds only), decimal, 0x/0X hexadecimal, 0o/0O or a bare
// leading 0 octal, 0b/0B binary, "_" between digits.
runtime::Result<int64_t> ParseInt(std::string_view s, int bits = 64);
runtime::Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal or exponent notation (also hexadecimal mantissas with a "p" exponent, inf and nan).
runtime::Result<double> ParseFloat(std::string_view s);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
runtime::Result<bool> ParseBool(std::string_view s);
// An optionally signed sequence of decimal numbers with units ns, us (µs), ms, s, m, h: "1m30s".
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Values bound to a variable of the caller's.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool& target) : p_(&target) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return true; }
  bool get() const { return *p_; }

 private:
  bool* p_;
};

template <class T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(T& target) : p_(&target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  T get() const { return *p_; }

 private:
  T* p_;
};
using IntValue = IntegerValue<int>;
using Int64Value = IntegerValue<int64_t>;
using UintValue = IntegerValue<unsigned>;
using Uint64Value = IntegerValue<uint64_t>;

class FloatValue : public Value {
 public:
  explicit FloatValue(double& target) : p_(&target) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  double get() const { return *p_; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds& target) : p_(&target) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::chrono::nanoseconds get() const { return *p_; }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string& target) : p_(&target) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  const std::string& get() const { return *p_; }

 private:
  std::string* p_;
};

// One registered option.
struct Flag {
  std::string name;
  std::string usage;     // the description shown by the usage texts
  Value* value;          // not owned
  std::string defValue;  // the value's text when it was registered
};

class FlagSet {
 public:
  // What counts as set, whether a parse ran, and the arguments the parse left: saved and
  // restored around trial parses.
  struct State {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };

  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers `value` (not owned; it must outlive the set) under `name`. The default text is the
  // value's text now. Registering a name twice is a programming error (a Panic).
  void Var(Value& value, std::string name, std::string usage);

  // Parses `args` (without the program name). On error the text says what went wrong, e.g.
  // "flag provided but not defined: -x" or "invalid value \"y\" for flag -n: parse error".
  Error Parse(const std::vector<std::string>& args);

  // Sets an option by name as a parse would (it then counts as set). An unknown name gives
  // "no such flag -NAME"; a bad value gives "invalid value ... for flag -NAME: ...".
  Error Set(std::string_view name, std::string_view value);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return state_.actual.count(std::string(name)) > 0; }
  bool Parsed() const { return state_.parsed; }
  // The arguments after the parse stopped (the first non-option on; "--" removed).
  const std::vector<std::string>& Args() const { return state_.args; }

  // Set options, then all options, in lexical order of their names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  State SaveState() const { return state_; }
  void RestoreState(State s) { state_ = std::move(s); }

 private:
  // Parses the option at args[next] and moves `next` past what it used; `more` tells whether
  // parsing goes on.
  Error parseOne(const std::vector<std::string>& args, size_t& next, bool& more);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  State state_;
};

}  // namespace qz::config
