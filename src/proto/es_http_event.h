#pragma once
// The query event of one decoded Elasticsearch HTTP exchange: a plain record, filled by the
// exchange decoder and read-only once queued.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "query/query_event.h"

namespace qz::proto {

// The texts are views. In the decoder's hands they point into the exchange and the decoder's
// scratch texts, valid for the call that hands the record over; in an event they point into the
// event's own block.
struct EsHttpEventRecord {
  std::string_view action;  // "query", "execute" or "command"
  std::string_view verb;    // method and endpoint kind, e.g. "POST _search"
  std::string_view database;
  std::string_view origin;
  std::string_view user;
  std::string_view applicationName;
  std::string_view digest;
  bool digestIsTruncated = false;
  uint64_t queryId = 0;
  std::string_view text;
  std::string_view textEmptyReason;
  std::chrono::nanoseconds duration{};
  std::string_view error;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp{};
  uint64_t sentRows = 0;
};

class EsHttpEvent final : public query::QueryEvent {
  struct Room;
  template <class T>
  struct WithRoom;

 public:
  // The event of `r`, made in one allocation that holds the shared count, the event and a copy of
  // all its texts: an event costs the thread that makes it one allocation and the thread that
  // frees it one free.
  static std::shared_ptr<const EsHttpEvent> Make(const EsHttpEventRecord& r);
  // For Make only: copies r's texts into `room`, which lies behind the event in its block.
  EsHttpEvent(const Room& room, const EsHttpEventRecord& r);
  EsHttpEvent(const EsHttpEvent&) = delete;
  EsHttpEvent& operator=(const EsHttpEvent&) = delete;

  const EsHttpEventRecord& record() const { return r_; }

  std::string_view Action() const override { return r_.action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return r_.applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return r_.database; }
  std::string_view Digest() const override { return r_.digest; }
  bool DigestIsTruncated() const override { return r_.digestIsTruncated; }
  std::chrono::nanoseconds Duration() const override { return r_.duration; }
  std::string_view Error() const override { return r_.error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return r_.origin; }
  uint64_t QueryID() const override { return r_.queryId; }
  uint64_t SentRows() const override { return r_.sentRows; }
  bool SlowQueryFlag() const override { return false; }
  std::vector<query::Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return r_.text; }
  std::string_view TextEmptyReason() const override { return r_.textEmptyReason; }
  bool TextIsEmpty() const override { return r_.text.empty(); }
  std::chrono::sys_time<std::chrono::nanoseconds> Timestamp() const override { return r_.timestamp; }
  std::string_view User() const override { return r_.user; }
  std::string_view Verb() const override { return r_.verb; }
  uint32_t Warnings() const override { return 0; }

 private:
  EsHttpEventRecord r_;
};

}  // namespace qz::proto
