#pragma once
// WorkerPool: async processing of connections on a fixed number of worker threads, instead of a
// thread per connection. Each connection is pinned to one worker by its key, so its packets are
// processed in order and its handler by one thread at a time. The capture task (the one producer)
// copies each packet into the worker's ring: a fixed array of slots and a byte ring for the
// payloads, both made once, so queueing a packet allocates nothing. A connection may have at most
// kPacketQueueCapacity packets waiting; beyond that, or when the ring is full, the capture task
// waits. A worker whose ring runs empty dozes for a millisecond while packets gather (woken early
// only by a filling ring or a waiting capture task), then sleeps until the next packet: under
// load a worker costs one wake-up per batch of packets, not one per packet. The waits of kept
// messages live in a per-worker timer heap.
//
//   WorkerPool pool(processor, workers, maxConnections, keepAlive);
//   pool.add(conn);              // capture task: the connection goes async
//   pool.send(conn, packet);     // false: its processing has ended, the packet is dropped
//   pool.sendEnd(conn);          // the last thing queued for the connection
//   pool.stop(); pool.join();    // once every connection has ended
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "capture/tcp_packet.h"

namespace qz::tcp {

struct tcpConnection;
using capture::TcpPacket;

// What a worker does with its connections (the sniffer). Runs on the worker's thread; must not
// throw.
class AsyncProcessor {
 public:
  virtual ~AsyncProcessor() = default;
  // A packet of `c`; its payload is valid during the call only. Returns how long to wait for
  // more of a kept message before onTimer (0: no timer).
  virtual std::chrono::milliseconds onPacket(tcpConnection& c, TcpPacket& p) = 0;
  // The wait ran out without a new packet of `c`. Returns the next wait (0: none).
  virtual std::chrono::milliseconds onTimer(tcpConnection& c) = 0;
  // The end marker of `c`: nothing more comes for it. May release the connection.
  virtual void onEnd(tcpConnection& c) = 0;
};

class WorkerPool {
 public:
  // `keepAlive` is held by the worker threads, so that what the processor needs outlives a
  // worker that is stuck in a handler when the pool is abandoned.
  WorkerPool(AsyncProcessor& processor, unsigned workers, uint32_t maxConnections, std::shared_ptr<void> keepAlive);
  ~WorkerPool();  // stops; joins unless abandoned
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The default number of workers: the processors the agent may use at once (runtime::MaxProcs),
  // at most 8.
  static unsigned DefaultWorkers();

  // Capture task only. Pins `c` to its worker.
  void add(tcpConnection& c);
  // Queues a copy of `p` for `c`, waiting while c has kPacketQueueCapacity packets waiting or the
  // ring is full. False, without queueing, once c's processing has ended.
  bool send(tcpConnection& c, const TcpPacket& p);
  // Queues the end marker of `c` (waiting while the ring is full).
  void sendEnd(tcpConnection& c);

  // The workers finish what is queued and end.
  void stop();
  void join();
  // Leaves workers that do not end (a handler that never returns) running on their own.
  void abandon();

  // Ring sizes of each worker.
  static constexpr uint32_t kSlots = 8192;             // packets
  static constexpr uint64_t kPayloadBytes = 4u << 20;  // payload bytes
  // A dozing worker is woken once this many packets wait; otherwise at the end of its doze.
  static constexpr uint64_t kWakeBatch = 1024;
  static constexpr std::chrono::microseconds kDoze{2000};
  static constexpr std::chrono::milliseconds kLongestSleep{100};

 private:
  struct Slot {
    tcpConnection* conn = nullptr;
    TcpPacket packet;
    uint64_t bytesEnd = 0;  // byte-ring position after this slot's payload
    bool end = false;
  };
  // Min-heap of the connections with a running wait, by deadline (the worker's own).
  class TimerHeap {
   public:
    explicit TimerHeap(uint32_t reserve) { heap_.reserve(reserve); }
    bool empty() const { return heap_.empty(); }
    tcpConnection* top() const { return heap_.front(); }
    void set(tcpConnection& c, std::chrono::steady_clock::time_point deadline);
    void remove(tcpConnection& c);

   private:
    void place(uint32_t i, tcpConnection* c);
    void up(uint32_t i);
    void down(uint32_t i);
    std::vector<tcpConnection*> heap_;
  };
  enum State : int { kRunning = 0, kDozing = 1, kSleeping = 2 };
  struct Worker {
    explicit Worker(uint32_t timersReserve);
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<uint8_t[]> bytes;
    // The capture task's side; it looks at the worker's positions only when its copies say full.
    alignas(64) std::atomic<uint64_t> head{0};  // next slot to fill
    uint64_t bytesWrite = 0;                    // next free byte
    uint64_t tailSeen = 0;
    uint64_t bytesFreedSeen = 0;
    // The worker's side.
    alignas(64) std::atomic<uint64_t> tail{0};  // next slot to process
    std::atomic<uint64_t> bytesFreed{0};        // bytes released
    // Sleeping and waking.
    alignas(64) std::atomic<int> state{kRunning};
    std::atomic<bool> producerWaiting{false};  // the capture task waits for room
    std::atomic<bool> stopping{false};
    base::Mutex mu;  // guards no field (they are atomics): it orders sleeping and waking
    std::condition_variable work, room;
    TimerHeap timers;
    std::thread thread;
  };

  // The worker's side: static, so that an abandoned worker needs nothing of the pool object.
  static void run(Worker& w, AsyncProcessor& processor);
  static void setTimer(Worker& w, tcpConnection& c, std::chrono::milliseconds wait);
  static void fireTimers(Worker& w, AsyncProcessor& processor);
  static void rest(Worker& w, uint64_t tail);
  // Producer: a slot and `len` contiguous payload bytes, or false. `at` gets the byte position.
  static bool reserve(Worker& w, size_t len, uint64_t& at);
  static bool connectionHasRoom(tcpConnection& c);
  template <class Ready>
  static void waitForRoom(Worker& w, Ready ready);
  static void publish(Worker& w);

  std::shared_ptr<void> keepAlive_;
  std::vector<std::shared_ptr<Worker>> workers_;
  bool abandoned_ = false;
};

}  // namespace qz::tcp
