// Fuzzes the query pipeline settings: the input is up to six fields separated by NUL bytes (tag
// deny list, tag allow list, audit pattern, whitelist pattern, blacklist pattern, debug query
// ids), read as the option values they stand for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/pipeline_settings.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  static const bool quiet = [] {
    log::SetLevel(log::DISABLED);
    return true;
  }();
  (void)quiet;

  std::vector<std::string> fields(6);
  size_t f = 0;
  for (size_t i = 0; i < size && f < fields.size(); ++i) {
    if (data[i] == 0) ++f;
    else fields[f].push_back(static_cast<char>(data[i]));
  }

  agent::Options o;
  o.query.maxSampleSlots = 64;  // the audit-first sketch stays small whatever the input
  (void)o.query.tagDenylist.Set(fields[0]);
  (void)o.query.tagAllowlist.Set(fields[1]);
  o.sniffer.queryAuditPattern = fields[2];
  o.sniffer.enableAuditFirstFilter = !fields[2].empty();
  o.sniffer.queryWhitelistPattern = fields[3];
  o.sniffer.queryBlacklistPattern = fields[4];
  o.sniffer.debugQueries = fields[5];
  o.query.maxSampleLength = static_cast<int64_t>(size) - 100;
  o.sniffer.maxDigestLength = static_cast<int64_t>(size) * 1000 - 2000;

  agent::ApplySampleOptions(o);
  auto s = agent::BuildPipelineSettings(o, "qz-es-query", 1);
  if (s) {
    for (uint64_t id : s->Sampling.DebugQueries)
      if (id == 0) __builtin_trap();
    if (s->Digest->TextLimit < 1 || s->Digest->TextLimit > agent::kMaxDigestLength) __builtin_trap();
    for (const auto& name : s->Tags.Deny)
      if (name.empty()) __builtin_trap();
  } else if (fields[2].empty() && fields[3].empty() && fields[4].empty()) {
    __builtin_trap();  // only a pattern can fail
  }
  if (o.query.maxSampleLength < 1 || o.query.maxImportantSampleLength < o.query.maxSampleLength) __builtin_trap();
  return 0;
}
