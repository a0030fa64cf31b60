#pragma once
// A query event with every field settable, for driving the metrics and pipeline code.
#include "query/query_event.h"

namespace qz::testing {

struct FakeEvent : query::QueryEvent {
  std::string action = "query", applicationName, connectionId, database, digest, error, origin, text, textEmptyReason,
              user, verb;
  uint64_t affectedRows = 0, examinedRows = 0, queryId = 1, sentRows = 0;
  bool badIndex = false, blacklisted = false, cursor = false, noIndex = false, slow = false, digestTruncated = false,
       textEmpty = false;
  std::chrono::nanoseconds duration{1000000}, lockTime{0};
  std::vector<query::Tag> tags;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp{};
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTruncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return queryId; }
  uint64_t SentRows() const override { return sentRows; }
  bool SlowQueryFlag() const override { return slow; }
  std::vector<query::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return textEmpty; }
  std::chrono::sys_time<std::chrono::nanoseconds> Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qz::testing
