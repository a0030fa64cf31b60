#include "sys/bindings.h"

#include <algorithm>

#include "net/endpoint.h"
#include "runtime/strings.h"

namespace qz::sys {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::string Bindings::String() const {
  if (ns.empty()) return join(bind);
  return ns + "@(" + join(bind) + ")";
}

bool Bindings::Contains(const Bindings& other) const {
  if (ns != other.ns || bind.size() < other.bind.size()) return false;
  if (bind.size() == other.bind.size()) return Equal(other);
  return std::all_of(other.bind.begin(), other.bind.end(), [&](const std::string& b) {
    return std::find(bind.begin(), bind.end(), b) != bind.end();
  });
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

std::optional<std::vector<std::string>> NormaliseEndpoints(const std::vector<std::string>& items,
                                                           bool resolve) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (resolve) {
      auto binds = net::GetOrResolveBindStr(item);
      if (binds.empty()) return std::nullopt;
      out.insert(out.end(), binds.begin(), binds.end());
    } else {
      auto bind = net::GetBindStr(item);
      if (bind.empty()) return std::nullopt;
      out.push_back(std::move(bind));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos)
      return std::nullopt;
    std::string_view name = text.substr(0, at), rest = text.substr(at + 2);
    if (name.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    b.ns = std::string(name);
    list = rest.substr(0, rest.size() - 1);
  }
  auto binds = NormaliseEndpoints(runtime::Split(list, ','), resolve);
  if (!binds || binds->empty()) return std::nullopt;
  b.bind = std::move(*binds);
  return b;
}

}  // namespace qz::sys
