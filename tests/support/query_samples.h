#pragma once
// A query sample with every field set, for the tests of its encoding and of the peers that read it.
#include <string>

#include "api/records.h"

namespace qz::testing {

inline api::QuerySample FullQuerySample() {
  api::QuerySample s;
  s.Query = 0xfedcba9876543210;
  s.Database = "db1";
  s.User = "alice";
  s.Origin = "10.0.0.1:9200";
  s.ApplicationName = "app";
  s.Host = 1234;
  s.Ts = 1700000000;
  s.Latency = 0.25;
  s.Text = "GET /idx/_search";
  s.Truncated = true;
  s.SampleError = "err";
  s.SampleWarnings = 3;
  s.FailedRules = {{"r1", "m1"}, {"r2", ""}};
  s.ExplainError = api::ExplainError{-7, "E7", "bad"};
  s.ConnectionId = "c-1";
  s.Internal = {{"k", std::string("\0\1\2", 3)}};
  s.TextEmptyReason = "none";
  return s;
}

}  // namespace qz::testing
