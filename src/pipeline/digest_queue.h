#pragma once
// The digest queue: makes every query family known to the API once. New digests are handed over
// without ever blocking the sampling task; a sender task sends them in batches once a second,
// doubling the batch while the API keeps up and halving it when it fails. A bounded
// least-recently-used set remembers the ids already handed over.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/thread_safety.h"
#include "health/checkin.h"
#include "runtime/chan.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/ticker.h"
#include "tcp/lru.h"

namespace qz::pipeline {

enum class QueueStatus : uint8_t {
  Queued = 1,     // new id, handed over
  Known = 2,      // already known, or nothing to do
  Discarded = 3,  // new id, hand-over queue full: offered again when next seen
};

// Query obfuscation modes: in checksum mode only the id reaches the API.
inline constexpr int64_t kObfuscationRaw = 0, kObfuscationDigest = 1, kObfuscationChecksum = 2;

class DigestQueue {
 public:
  // Sends one batch; an error (including an HTTP status above 299) is a failure.
  using BulkCreateFunc = std::function<runtime::Error(const std::vector<api::Query>&)>;
  // The API client's queries service as a BulkCreateFunc.
  static BulkCreateFunc ApiBulkCreate(api::Client& client);

  // Starts the sender on `ticks`; it reports as "SendDigestsToAPI" in `checkins`. Fails with
  // "invalid list capacity" for 0 slots.
  static runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(size_t queueSize, uint64_t slots,
                                                                      int64_t obfuscation, BulkCreateFunc apiClient,
                                                                      std::shared_ptr<runtime::Subscriber> ticks,
                                                                      health::checkin::Table& checkins,
                                                                      std::function<void()> quitFunc = nullptr);
  ~DigestQueue();  // closes and waits for the sender

  // The texts are copied only when the digest is queued: most are known already.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                               std::map<std::string, std::vector<std::string>> tags = {});
  // The sender sends what it holds in one call and ends.
  void Close();

  static constexpr size_t kFirstBatchSize = 64;

 private:
  DigestQueue(size_t queueSize, uint32_t slots, int64_t obfuscation, BulkCreateFunc apiClient,
              std::shared_ptr<runtime::Subscriber> ticks, std::shared_ptr<health::checkin::State> checkin,
              std::function<void()> quitFunc);
  void sendDigestsToAPI();
  bool flushQueries(const std::vector<api::Query>& batch);

  const size_t queueSize_;
  const int64_t obfuscation_;
  BulkCreateFunc apiClient_;
  std::shared_ptr<runtime::Subscriber> ticks_;
  const std::shared_ptr<health::checkin::State> checkin_;
  std::function<void()> quitFunc_;
  runtime::Chan<api::Query> digestChan_;
  base::Mutex dictMux_;
  tcp::Lru dict_ GUARDED_BY(dictMux_);
  std::once_flag closed_;
  runtime::Task sender_;
};

}  // namespace qz::pipeline
