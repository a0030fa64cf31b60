#include "pipeline/digest_queue.h"

#include <fmt/format.h>

#include <algorithm>

#include "health/checkin.h"
#include "log/log.h"

namespace qz::pipeline {

DigestQueue::BulkCreateFunc DigestQueue::ApiBulkCreate(api::Client& client) {
  return [&client](const std::vector<api::Query>& batch) { return client.Queries.BulkCreate(batch).err; };
}

runtime::Result<std::shared_ptr<DigestQueue>> DigestQueue::NewDigestQueue(size_t queueSize, uint64_t slots,
                                                                          int64_t obfuscation, BulkCreateFunc apiClient,
                                                                          std::shared_ptr<runtime::Subscriber> ticks,
                                                                          health::checkin::Table& checkins,
                                                                          std::function<void()> quitFunc) {
  auto capacity = static_cast<uint32_t>(slots);
  if (capacity == 0) return runtime::Error("invalid list capacity");
  return std::shared_ptr<DigestQueue>(
      new DigestQueue(queueSize, capacity, obfuscation, std::move(apiClient), std::move(ticks),
                      checkins.StartWithTimeout("SendDigestsToAPI", std::chrono::nanoseconds(0)), std::move(quitFunc)));
}

DigestQueue::DigestQueue(size_t queueSize, uint32_t slots, int64_t obfuscation, BulkCreateFunc apiClient,
                         std::shared_ptr<runtime::Subscriber> ticks, std::shared_ptr<health::checkin::State> checkin,
                         std::function<void()> quitFunc)
    : queueSize_(queueSize),
      obfuscation_(obfuscation),
      apiClient_(std::move(apiClient)),
      ticks_(std::move(ticks)),
      checkin_(std::move(checkin)),
      quitFunc_(std::move(quitFunc)),
      digestChan_(queueSize),
      dict_(slots) {
  sender_ = runtime::Task("SendDigestsToAPI", [this] { sendDigestsToAPI(); });
}

DigestQueue::~DigestQueue() {
  Close();
  sender_.join();
}

void DigestQueue::Close() {
  std::call_once(closed_, [this] { digestChan_.close(); });
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                                          std::map<std::string, std::vector<std::string>> tags) {
  if (id == 0 || digest.empty()) return QueueStatus::Known;
  base::MutexLock lock(dictMux_);
  if (dict_.Refresh(id)) return QueueStatus::Known;
  if (digestChan_.closed()) return QueueStatus::Discarded;
  if (!digestChan_.trySend(api::Query{id, created, std::string(type), std::string(digest), std::move(tags)}))
    return QueueStatus::Discarded;
  dict_.Push(id);
  return QueueStatus::Queued;
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& batch) {
  if (batch.empty()) return true;
  if (log::Enabled(log::DEBUG)) {
    std::string ids;
    for (size_t i = 0; i < std::min<size_t>(6, batch.size()); ++i)
      ids += fmt::format("{}{:016x}", i ? " " : "", batch[i].Id);
    if (batch.size() > 6) ids += fmt::format("...({} more)", batch.size() - 6);
    log::Debugf("-> QueryAPI: [{}]", ids);
  }
  if (auto err = apiClient_(batch)) {
    log::Warnf("error sending {} digests to the API: {}", batch.size(), err.text());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", batch.size());
  return true;
}

void DigestQueue::sendDigestsToAPI() {
  std::vector<api::Query> buffer;
  size_t batchSize = kFirstBatchSize;
  int successes = 0;
  auto end = [&] {
    if (quitFunc_) quitFunc_();
    checkin_->Exit();
  };
  while (ticks_->C().recv()) {
    while (buffer.size() < queueSize_) {
      std::optional<api::Query> q;
      if (!digestChan_.tryRecvOrEnd(q)) break;  // empty for now
      if (!q) {                                 // closed: everything buffered goes in one call
        flushQueries(buffer);
        return end();
      }
      if (obfuscation_ >= kObfuscationChecksum) q->Digest.clear();
      buffer.push_back(std::move(*q));
    }
    if (buffer.empty()) continue;
    size_t n = std::min(batchSize, buffer.size());
    std::vector<api::Query> batch(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (flushQueries(batch)) {
      checkin_->Ok();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < batchSize) {
        successes = 0;
      } else if (++successes > 2 && buffer.size() > batchSize) {
        batchSize *= 2;
        successes = 0;
      }
    } else {
      checkin_->Error("error sending digests to the API");
      if (buffer.size() > queueSize_ / 2) {
        // A large backlog while the API fails: forget it, so that the families are offered again
        // when next seen instead of holding up new ones.
        base::MutexLock lock(dictMux_);
        for (const auto& q : buffer) dict_.Evict(q.Id);
        buffer.clear();
      }
      if (batchSize >= 2) batchSize /= 2;
      successes = 0;
    }
  }
  end();
}

}  // namespace qz::pipeline
