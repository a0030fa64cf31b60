#include "sys/bindings.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/endpoint.h"
#include "runtime/strings.h"
#include "runtime/text.h"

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
  return std::all_of(other.bind.begin(), other.bind.end(),
                     [&](const std::string& b) { return std::find(bind.begin(), bind.end(), b) != bind.end(); });
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

namespace {

runtime::Result<std::vector<std::string>> NormaliseEndpointsOrError(const std::vector<std::string>& items,
                                                                    bool resolve) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (resolve) {
      auto binds = net::ResolveBindStr(item);
      if (!binds) return binds.error();
      out.insert(out.end(), binds->begin(), binds->end());
    } else {
      auto bind = net::GetBindStr(item);
      if (bind.empty())
        return runtime::Error(
            fmt::format("endpoint {}: not an address, a colon and a port from 0 to 65535", runtime::Quote(item)));
      out.push_back(std::move(bind));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> NormaliseEndpoints(const std::vector<std::string>& items, bool resolve) {
  auto out = NormaliseEndpointsOrError(items, resolve);
  if (!out) return std::nullopt;
  return std::move(*out);
}

runtime::Result<Bindings> ParseBindingsOrError(std::string_view text, bool resolve) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    std::string_view name = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
    std::string_view rest = at == std::string_view::npos ? std::string_view() : text.substr(at + 2);
    if (at == std::string_view::npos || rest.find("@(") != std::string_view::npos || name.empty() || rest.size() < 2 ||
        rest.back() != ')')
      return runtime::Error(
          fmt::format("binding {}: a container binding is written name@(endpoints)", runtime::Quote(text)));
    b.ns = std::string(name);
    list = rest.substr(0, rest.size() - 1);
  }
  auto binds = NormaliseEndpointsOrError(runtime::Split(list, ','), resolve);
  if (!binds) return binds.error();
  if (binds->empty()) return runtime::Error("binding " + runtime::Quote(text) + ": no endpoints");
  b.bind = std::move(*binds);
  return b;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  auto b = ParseBindingsOrError(text, resolve);
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace qz::sys
