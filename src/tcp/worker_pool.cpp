#include "tcp/worker_pool.h"

#include <algorithm>
#include <cstring>

#include "runtime/task.h"
#include "tcp/tcp_connection.h"

namespace qz::tcp {

namespace {

constexpr uint32_t kNoTimer = UINT32_MAX;
// Slots a worker takes before it releases them to the producer and looks at its timers.
constexpr uint64_t kBatch = 64;

// Pins connections to workers: the key's bits mixed, so that neighbouring ports spread.
uint32_t workerOf(uint64_t key, size_t workers) {
  return static_cast<uint32_t>(((key * 0x9E3779B97F4A7C15ull) >> 32) % workers);
}

}  // namespace

// The heap's order is by deadline; each connection knows its place (timerIx).
void WorkerPool::TimerHeap::place(uint32_t i, tcpConnection* c) {
  heap_[i] = c;
  c->async.timerIx = i;
}

void WorkerPool::TimerHeap::up(uint32_t i) {
  tcpConnection* c = heap_[i];
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (heap_[parent]->async.deadline <= c->async.deadline) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, c);
}

void WorkerPool::TimerHeap::down(uint32_t i) {
  const uint32_t n = static_cast<uint32_t>(heap_.size());
  tcpConnection* c = heap_[i];
  for (;;) {
    uint32_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->async.deadline < heap_[child]->async.deadline) ++child;
    if (c->async.deadline <= heap_[child]->async.deadline) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, c);
}

void WorkerPool::TimerHeap::set(tcpConnection& c, std::chrono::steady_clock::time_point deadline) {
  c.async.deadline = deadline;
  if (c.async.timerIx == kNoTimer) {
    heap_.push_back(&c);
    c.async.timerIx = static_cast<uint32_t>(heap_.size() - 1);
  }
  up(c.async.timerIx);
  down(c.async.timerIx);
}

void WorkerPool::TimerHeap::remove(tcpConnection& c) {
  const uint32_t i = c.async.timerIx;
  if (i == kNoTimer) return;
  c.async.timerIx = kNoTimer;
  tcpConnection* last = heap_.back();
  heap_.pop_back();
  if (last == &c) return;
  place(i, last);
  up(i);
  down(last->async.timerIx);
}

WorkerPool::Worker::Worker(uint32_t timersReserve)
    : slots(new Slot[kSlots]), bytes(new uint8_t[kPayloadBytes]), timers(timersReserve) {}

unsigned WorkerPool::DefaultWorkers() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

WorkerPool::WorkerPool(AsyncProcessor& processor, unsigned workers, uint32_t maxConnections,
                       std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)) {
  if (workers == 0) workers = DefaultWorkers();
  // Connections that left the table may still wait for their end marker: room for some more.
  const uint32_t timers = maxConnections / workers + 1024;
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_shared<Worker>(timers));
  for (auto& w : workers_) {
    // The thread holds its worker and what the processor needs, in case it is abandoned.
    w->thread = std::thread([w, &processor, keep = keepAlive_] {
      runtime::SetTaskName("tcpworker");
      run(*w, processor);
    });
  }
}

WorkerPool::~WorkerPool() {
  stop();
  if (!abandoned_) join();
}

void WorkerPool::stop() {
  for (auto& w : workers_) {
    std::lock_guard lock(w->mu);
    w->stopping.store(true);
    w->work.notify_one();
  }
}

void WorkerPool::join() {
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::abandon() {
  abandoned_ = true;
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.detach();
  }
}

void WorkerPool::add(tcpConnection& c) {
  c.async.pool = this;
  c.async.worker = workerOf(c.key, workers_.size());
}

bool WorkerPool::reserve(Worker& w, size_t len, uint64_t& at) const {
  const uint64_t head = w.head.load(std::memory_order_relaxed);
  if (head - w.tail.load() >= kSlots) return false;
  uint64_t pos = w.bytesWrite;
  if (len == 0) {
    at = pos;
    return true;
  }
  const uint64_t offset = pos % kPayloadBytes;
  if (offset + len > kPayloadBytes) pos += kPayloadBytes - offset;  // payloads never wrap
  if (pos + len - w.bytesFreed.load() > kPayloadBytes) return false;
  at = pos;
  return true;
}

template <class Ready>
void WorkerPool::waitForRoom(Worker& w, Ready ready) {
  std::unique_lock lock(w.mu);
  // Announced before the last look, so that a worker that frees room after it sees the flag.
  w.producerWaiting.store(true);
  while (!ready()) w.room.wait(lock);
  w.producerWaiting.store(false);
}

void WorkerPool::publish(Worker& w) {
  w.head.store(w.head.load(std::memory_order_relaxed) + 1);
  // Wake the worker only when it sleeps on an empty ring, and only once.
  if (w.sleeping.load() && w.sleeping.exchange(false)) {
    std::lock_guard lock(w.mu);
    w.work.notify_one();
  }
}

bool WorkerPool::send(tcpConnection& c, const TcpPacket& p) {
  Worker& w = *workers_[c.async.worker];
  // A saved packet brings its own payload; a payload too large for the ring is saved instead.
  const bool save = !p.Saved && p.Payload.size() > kPayloadBytes / 4;
  const size_t len = p.Saved || save ? 0 : p.Payload.size();
  uint64_t at = 0;
  auto ready = [&] {
    return c.async.ended.load() || (c.async.queued.load() < kPacketQueueCapacity && reserve(w, len, at));
  };
  if (!ready()) waitForRoom(w, ready);
  if (c.async.ended.load()) return false;

  const uint64_t head = w.head.load(std::memory_order_relaxed);
  Slot& s = w.slots[head % kSlots];
  s.conn = &c;
  s.end = false;
  if (save) {
    s.packet = p.Save();
  } else {
    s.packet = p;
    if (!p.Saved) {
      uint8_t* dst = w.bytes.get() + at % kPayloadBytes;
      if (len > 0) std::memcpy(dst, p.Payload.data(), len);
      s.packet.Payload = {dst, len};
      w.bytesWrite = at + len;
    }
  }
  s.bytesEnd = w.bytesWrite;
  c.async.queued.fetch_add(1);
  publish(w);
  return true;
}

void WorkerPool::sendEnd(tcpConnection& c) {
  Worker& w = *workers_[c.async.worker];
  uint64_t at = 0;
  auto ready = [&] { return reserve(w, 0, at); };
  if (!ready()) waitForRoom(w, ready);
  Slot& s = w.slots[w.head.load(std::memory_order_relaxed) % kSlots];
  s.conn = &c;
  s.end = true;
  s.bytesEnd = w.bytesWrite;
  publish(w);
}

void WorkerPool::setTimer(Worker& w, tcpConnection& c, std::chrono::milliseconds wait) {
  if (wait.count() > 0) {
    w.timers.set(c, std::chrono::steady_clock::now() + wait);
  } else {
    w.timers.remove(c);
  }
}

void WorkerPool::fireTimers(Worker& w, AsyncProcessor& processor) {
  const auto now = std::chrono::steady_clock::now();
  while (!w.timers.empty() && w.timers.top()->async.deadline <= now) {
    tcpConnection& c = *w.timers.top();
    w.timers.remove(c);
    setTimer(w, c, processor.onTimer(c));
  }
}

void WorkerPool::sleep(Worker& w, uint64_t tail) {
  std::unique_lock lock(w.mu);
  w.sleeping.store(true);
  // Looked at after announcing the sleep: a packet published before it is seen here, one
  // published after it finds the flag and wakes us.
  if (w.head.load() != tail || w.stopping.load()) {
    w.sleeping.store(false);
    return;
  }
  if (w.timers.empty()) {
    w.work.wait(lock);
  } else {
    w.work.wait_until(lock, w.timers.top()->async.deadline);
  }
  w.sleeping.store(false);
}

void WorkerPool::run(Worker& w, AsyncProcessor& processor) {
  uint64_t tail = w.tail.load();
  for (;;) {
    if (!w.timers.empty()) fireTimers(w, processor);
    const uint64_t head = w.head.load();
    if (tail == head) {
      if (w.stopping.load() && w.head.load() == tail) return;
      sleep(w, tail);
      continue;
    }
    const uint64_t end = std::min(head, tail + kBatch);
    uint64_t bytesEnd = 0;
    for (; tail < end; ++tail) {
      Slot& s = w.slots[tail % kSlots];
      tcpConnection& c = *s.conn;
      bytesEnd = s.bytesEnd;
      if (s.end) {
        w.timers.remove(c);
        processor.onEnd(c);  // the connection may be gone after this
      } else {
        setTimer(w, c, processor.onPacket(c, s.packet));
        c.async.queued.fetch_sub(1);
        if (s.packet.Saved) s.packet = TcpPacket{};  // lets a saved payload go
      }
      s.conn = nullptr;
    }
    w.bytesFreed.store(bytesEnd);
    w.tail.store(tail);
    if (w.producerWaiting.load()) {
      std::lock_guard lock(w.mu);
      w.room.notify_all();
    }
  }
}

}  // namespace qz::tcp
