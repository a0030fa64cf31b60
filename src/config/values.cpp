#include "config/values.h"

namespace qz::config {

Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return Error("empty list");
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

Error StringChoose::Set(std::string_view text) {
  if (!allowed_.count(std::string(text))) return Error("value not allowed");
  choice_ = std::string(text);
  return {};
}

int StringChoose::Number() const {
  auto it = allowed_.find(choice_);
  return it == allowed_.end() ? 0 : it->second;
}

Error Bundle::Set(std::string_view text) {
  if (!HasPreset(text)) return Error("invalid bundle value " + std::string(text));
  selected_ = std::string(text);
  return {};
}

std::map<std::string, std::string> Bundle::Items() const {
  std::map<std::string, std::string> out;
  auto it = presets_.find(selected_);
  if (it == presets_.end()) return out;
  for (const auto& item : it->second) {
    auto eq = item.find('=');
    if (eq == std::string::npos) out[item] = "true";
    else out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace qz::config
