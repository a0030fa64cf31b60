#pragma once
// Option value objects that belong to the configuration engine: a comma-separated list, a choice
// among fixed words, a bundle of presets, and the release-number text.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/flag_set.h"

namespace qz::config {

// A list of texts given comma separated. Set splits at every comma, drops empty pieces (blanks
// are kept) and replaces the whole list; nothing left fails with "empty list".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string>& items() { return items_; }

 private:
  std::vector<std::string> items_;
};

// One of a fixed set of words, each mapped to a number. Set accepts only those words, else fails
// with "value not allowed".
class StringChoose : public Value {
 public:
  StringChoose(std::map<std::string, int> allowed, std::string choice)
      : allowed_(std::move(allowed)), choice_(std::move(choice)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  bool Is(std::string_view text) const { return choice_ == text; }
  int Number() const;  // the number mapped to the current choice (0 when unknown)

 private:
  std::map<std::string, int> allowed_;
  std::string choice_;
};

// A bundle option: selecting one of its preset names stands for setting the preset's items. An
// item is "name=value" (split at the first "=") or a bare name, which stands for "name=true".
class Bundle : public Value {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> presets) : presets_(std::move(presets)) {}
  // Accepts only a preset name, else fails with "invalid bundle value " and the text.
  Error Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  bool HasPreset(std::string_view name) const { return presets_.count(std::string(name)) > 0; }
  bool Selected() const { return !selected_.empty(); }
  // The selected preset's items as option name -> text (a later item wins over an earlier one).
  std::map<std::string, std::string> Items() const;

 private:
  std::map<std::string, std::vector<std::string>> presets_;
  std::string selected_;
};

// A release number such as "1.9.124": a text whose text form is itself.
struct Version {
  std::string text;
  std::string String() const { return text; }
};

}  // namespace qz::config
