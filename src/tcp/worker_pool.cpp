#include "tcp/worker_pool.h"

#include <algorithm>
#include <cstring>

#include "runtime/procs.h"
#include "runtime/task.h"
#include "tcp/tcp_connection.h"

namespace qz::tcp {

namespace {

constexpr uint32_t kNoTimer = UINT32_MAX;
// Slots a worker takes before it releases them to the producer and looks at its timers.
constexpr uint64_t kBatch = 256;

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

unsigned WorkerPool::DefaultWorkers() { return std::clamp(runtime::MaxProcs(), 1u, 8u); }

WorkerPool::WorkerPool(AsyncProcessor& processor, unsigned workers, uint32_t maxConnections,
                       std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)) {
  if (workers == 0) workers = DefaultWorkers();
  // Connections that left the table may still wait for their end marker: room for some more.
  // The heap grows past this when more connections wait at once.
  const uint32_t timers = std::min(maxConnections / workers, 4096u) + 1024;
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
    base::MutexLock lock(w->mu);
    w->stopping.store(true);
    w->state.store(kRunning);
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

bool WorkerPool::reserve(Worker& w, size_t len, uint64_t& at) {
  const uint64_t head = w.head.load(std::memory_order_relaxed);
  if (head - w.tailSeen >= kSlots) {
    w.tailSeen = w.tail.load();
    if (head - w.tailSeen >= kSlots) return false;
  }
  uint64_t pos = w.bytesWrite;
  if (len > 0) {
    const uint64_t offset = pos % kPayloadBytes;
    if (offset + len > kPayloadBytes) pos += kPayloadBytes - offset;  // payloads never wrap
    if (pos + len - w.bytesFreedSeen > kPayloadBytes) {
      w.bytesFreedSeen = w.bytesFreed.load();
      if (pos + len - w.bytesFreedSeen > kPayloadBytes) return false;
    }
  }
  at = pos;
  return true;
}

bool WorkerPool::connectionHasRoom(tcpConnection& c) {
  AsyncLink& a = c.async;
  if (a.sent - a.doneSeen < kPacketQueueCapacity) return true;
  a.doneSeen = a.done.load();
  return a.sent - a.doneSeen < kPacketQueueCapacity;
}

template <class Ready>
void WorkerPool::waitForRoom(Worker& w, Ready ready) {
  base::MutexLock lock(w.mu);
  // Announced before the last look, so that a worker that frees room after it sees the flag.
  w.producerWaiting.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // What is queued waits for a dozing worker: wake it.
  if (w.state.load() != kRunning) {
    w.state.store(kRunning);
    w.work.notify_one();
  }
  while (!ready()) lock.Wait(w.room);
  w.producerWaiting.store(false);
}

void WorkerPool::publish(Worker& w) {
  const uint64_t head = w.head.load(std::memory_order_relaxed) + 1;
  // No fence here (it would cost every packet the drain of its payload copy): a worker that
  // starts to sleep while this store is on its way may miss it, and then finds it when the next
  // packet wakes it or its bounded sleep ends.
  w.head.store(head, std::memory_order_release);
  int state = w.state.load(std::memory_order_relaxed);
  if (state == kRunning) return;
  // A sleeping worker is woken by the first packet, a dozing one by a filling ring.
  if (state == kDozing) {
    w.tailSeen = w.tail.load(std::memory_order_relaxed);  // a dozing worker does not move it
    if (head - w.tailSeen < kWakeBatch) return;
  }
  if (w.state.compare_exchange_strong(state, kRunning)) {
    base::MutexLock lock(w.mu);
    w.work.notify_one();
  }
}

bool WorkerPool::send(tcpConnection& c, const TcpPacket& p) {
  Worker& w = *workers_[c.async.worker];
  // A saved packet brings its own payload; a payload too large for the ring is saved instead.
  const bool save = !p.Saved && p.Payload.size() > kPayloadBytes / 4;
  const size_t len = p.Saved || save ? 0 : p.Payload.size();
  uint64_t at = 0;
  auto ready = [&] { return c.async.ended.load() || (connectionHasRoom(c) && reserve(w, len, at)); };
  if (!ready()) waitForRoom(w, ready);
  if (c.async.ended.load(std::memory_order_relaxed)) return false;

  Slot& s = w.slots[w.head.load(std::memory_order_relaxed) % kSlots];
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
  ++c.async.sent;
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
  } else if (c.async.timerIx != kNoTimer) {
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

// The ring is empty: doze while packets gather, and sleep when a whole doze brought none (never
// longer than kLongestSleep, which bounds the delay of a packet whose wake-up was missed).
void WorkerPool::rest(Worker& w, uint64_t tail) {
  base::MutexLock lock(w.mu);
  auto nothingNew = [&] { return w.head.load() == tail && !w.stopping.load(); };
  auto woken = [&] { return w.state.load() == kRunning; };
  auto until = [&](std::chrono::steady_clock::time_point t) {
    return w.timers.empty() ? t : std::min(t, w.timers.top()->async.deadline);
  };
  for (State next : {kDozing, kSleeping}) {
    // Announced before the last look: a packet published after it finds the state.
    w.state.store(next);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!nothingNew()) break;
    const auto now = std::chrono::steady_clock::now();
    lock.WaitUntil(w.work, until(now + (next == kDozing ? kDoze : kLongestSleep)), woken);
    if (woken() || !nothingNew()) break;
    if (!w.timers.empty() && w.timers.top()->async.deadline <= std::chrono::steady_clock::now()) break;
  }
  w.state.store(kRunning);
}

void WorkerPool::run(Worker& w, AsyncProcessor& processor) {
  uint64_t tail = w.tail.load();
  for (;;) {
    if (!w.timers.empty()) fireTimers(w, processor);
    const uint64_t head = w.head.load(std::memory_order_acquire);
    if (tail == head) {
      if (w.stopping.load() && w.head.load() == tail) return;
      rest(w, tail);
      continue;
    }
    const uint64_t end = std::min(head, tail + kBatch);
    uint64_t bytesEnd = 0;
    for (; tail < end; ++tail) {
      Slot& s = w.slots[tail % kSlots];
      tcpConnection& c = *s.conn;
      s.conn = nullptr;
      bytesEnd = s.bytesEnd;
      if (s.end) {
        if (c.async.timerIx != kNoTimer) w.timers.remove(c);
        processor.onEnd(c);  // the connection may be gone after this
      } else {
        setTimer(w, c, processor.onPacket(c, s.packet));
        c.async.done.store(c.async.done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (s.packet.Saved) s.packet = TcpPacket{};  // lets a saved payload go
      }
    }
    w.bytesFreed.store(bytesEnd, std::memory_order_release);
    w.tail.store(tail, std::memory_order_release);
    // After the positions and counts: a capture task that announced its wait before is seen.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (w.producerWaiting.load(std::memory_order_relaxed)) {
      base::MutexLock lock(w.mu);
      w.room.notify_all();
    }
  }
}

}  // namespace qz::tcp
