#pragma once
// Bindings: the server endpoints the agent captures, optionally qualified by the name of the
// container the server runs in. Text forms: "a.b.c.d:port,[v6]:port" (plain) and
// "<container>@(<endpoints>)" (qualified); endpoints are in the normal form of net/endpoint.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qz::sys {

struct Bindings {
  std::vector<std::string> bind;  // normal-form endpoint texts
  std::string ns;                 // container name ("HN=..." or "LX=..."), empty for our own

  // The endpoints joined with ","; with a namespace: "<ns>@(<endpoints>)".
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // Whether these bindings cover `other`: same namespace and every endpoint of `other` (with the
  // same order when both have as many endpoints).
  bool Contains(const Bindings& other) const;
};

// Contains with absent values: both absent cover each other; one absent never covers.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Parses a binding text. Each endpoint is normalised (with `resolve`, host names are looked up and
// may give several endpoints, and the list is sorted); any endpoint that does not normalise, a
// malformed qualified form or an empty list give nothing.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);
// The same, with the reason when there are no bindings (the first endpoint that failed and why).
runtime::Result<Bindings> ParseBindingsOrError(std::string_view text, bool resolve);

// Normalises endpoint texts as ParseBindings does; nothing when any of them fails.
std::optional<std::vector<std::string>> NormaliseEndpoints(const std::vector<std::string>& items, bool resolve);

}  // namespace qz::sys
