#pragma once
// Query events: what a protocol handler that decodes requests and responses produces, one per
// query, on the shared query-event queue. Events are read-only once queued: the fan-out hands the
// same event to several consumer tasks, which may read it at the same time. The texts an event
// returns are views into the event, valid as long as it lives.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/chan.h"

namespace qz::query {

// A tag found in a query's comments.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

class QueryEvent {
 public:
  virtual ~QueryEvent();
  virtual std::string_view Action() const = 0;  // kind of operation; its first letter picks the family
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;  // "KTX": the product's own agents
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;  // normalised query text, or empty
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;  // latency
  virtual std::string_view Error() const = 0;             // empty on success
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;  // to be ignored by metrics and sampling
  virtual bool IsCursorOp() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;  // client address
  virtual uint64_t QueryID() const = 0;         // query family; 0 is never sampled
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::vector<Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual std::chrono::sys_time<std::chrono::nanoseconds> Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Optional companions, found on an event with dynamic_cast.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal();
  virtual std::map<std::string, std::string> Internal() const = 0;  // key -> bytes
};
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan();
  virtual std::string Plan() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;
// The query-event queue shared by all handlers (many senders, the fan-out receives).
using QueryEventChan = runtime::Chan<QueryEventPtr>;
inline constexpr size_t kQueryEventQueueCapacity = 1024;

}  // namespace qz::query
