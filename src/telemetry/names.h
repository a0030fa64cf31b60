#pragma once
// Helpers for building metric names and paths that every producer of samples shares.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::telemetry {

// `s` made fit to be one component of a dotted metric name: ASCII letters lowered, lower-case
// letters, digits and '?' kept, every other byte turned into '_', but never a '_' at the start or
// right after another '_'.
std::string ScrubMetricNameComponent(std::string_view s);

// `s` with every maximal run of ASCII digits replaced by one '?'.
std::string DigestNumbers(std::string_view s);

// `path` with the first occurrence of `placeholder` replaced by `value`, then cleaned as a
// slash-separated path (repeated slashes, "." and ".." resolved, no trailing slash). An empty or
// absent placeholder leaves the path untouched.
std::string ReplacePathPart(std::string_view path, std::string_view placeholder, std::string_view value);
std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view placeholder, std::string_view value);

}  // namespace qz::telemetry
