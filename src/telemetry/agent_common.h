#pragma once
// Services that every agent of the family shares: the cleaning of origin tags and the query ids
// of the pseudo-queries that stand for whole kinds of statements.
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::telemetry {

// An origin (a client address, often with a port) as one metric-name component: surrounding
// white space and pairs of equal surrounding quotes (", ' or `) removed, then the bracketed part
// of "[address]:port" or the part before the first ':' of "address:port", then scrubbed.
// "\"10.0.0.1:9200\"" gives "10_0_0_1"; "[::1]:9200" gives "1".
std::string ScrubOriginTag(std::string_view origin);

// The query id of a text: the first 8 bytes of its MD5 digest, read big-endian.
uint64_t QueryIdOfText(std::string_view text);

// The ids of the pseudo-queries, computed once.
struct SpecialQueryIds {
  uint64_t UnknownPreparedStatement;  // "unknown prepared statement"
  uint64_t Login;                     // "login"
  uint64_t MalformedQuery;            // "malformed query"
  uint64_t Empty;                     // ""
};
const SpecialQueryIds& SpecialIds();

}  // namespace qz::telemetry
