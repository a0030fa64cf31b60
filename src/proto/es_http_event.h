#pragma once
// The query event of one decoded Elasticsearch HTTP exchange: a plain record, filled by the
// exchange decoder and read-only once queued.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "query/query_event.h"

namespace qz::proto {

struct EsHttpEventRecord {
  std::string action;  // "query", "execute" or "command"
  std::string verb;    // method and endpoint kind, e.g. "POST _search"
  std::string database;
  std::string origin;
  std::string user;
  std::string applicationName;
  std::string digest;
  bool digestIsTruncated = false;
  uint64_t queryId = 0;
  std::string text;
  std::string textEmptyReason;
  std::chrono::nanoseconds duration{};
  std::string error;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp{};
  uint64_t sentRows = 0;
};

class EsHttpEvent final : public query::QueryEvent {
 public:
  // Takes the record over: the strings move once, from the decoder into the queued event.
  explicit EsHttpEvent(EsHttpEventRecord&& r) : r_(std::move(r)) {}
  const EsHttpEventRecord& record() const { return r_; }

  std::string Action() const override { return r_.action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string ApplicationName() const override { return r_.applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return {}; }
  std::string Database() const override { return r_.database; }
  std::string Digest() const override { return r_.digest; }
  bool DigestIsTruncated() const override { return r_.digestIsTruncated; }
  std::chrono::nanoseconds Duration() const override { return r_.duration; }
  std::string Error() const override { return r_.error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string Origin() const override { return r_.origin; }
  uint64_t QueryID() const override { return r_.queryId; }
  uint64_t SentRows() const override { return r_.sentRows; }
  bool SlowQueryFlag() const override { return false; }
  std::vector<query::Tag> Tags() const override { return {}; }
  std::string Text() const override { return r_.text; }
  std::string TextEmptyReason() const override { return r_.textEmptyReason; }
  bool TextIsEmpty() const override { return r_.text.empty(); }
  std::chrono::sys_time<std::chrono::nanoseconds> Timestamp() const override { return r_.timestamp; }
  std::string User() const override { return r_.user; }
  std::string Verb() const override { return r_.verb; }
  uint32_t Warnings() const override { return 0; }

 private:
  EsHttpEventRecord r_;
};

}  // namespace qz::proto
