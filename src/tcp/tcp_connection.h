#pragma once
// One tracked client connection and the processing of its packets: each packet is placed in the
// request or response stream in sequence order, duplicates are dropped, message boundaries are
// found (a new AckSeq or a change of direction starts a new message), the connection's protocol
// handler is offered a reader over the buffered bytes, and its answer decides what stays buffered.
// Messages that cannot be completed (a lost segment, an overlong message, a closed connection, a
// stalled peer) are delivered partially, followed by a call without reader.
//
// Processing runs inline on the capture task (sync mode) or on the worker the connection is
// pinned to (async mode, see worker_pool.h); only that one task touches the streams and the
// handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/tcp_packet.h"
#include "runtime/chan.h"
#include "tcp/connection_handler.h"
#include "tcp/tcp_reader.h"

namespace qz::tcp {

// The client end of a connection: address (IPv4 word or 48-bit IPv6 hash) << 16 | port.
using tcpConnectionKey = uint64_t;

class WorkerPool;
struct tcpConnection;

// Packets of one async connection that may wait for its worker; more make the capture task wait.
inline constexpr uint32_t kPacketQueueCapacity = 100;

// syncStatus values.
enum SyncStatus : uint32_t {
  kStatusSync = 0,          // processed inline
  kStatusSyncGaveUp = 1,    // the handler gave up while inline
  kStatusAsync = 2,         // processed by its own task
  kStatusAsyncGaveUp = 3,   // the handler gave up while async
  kStatusAsyncClosing = 4,  // async, end marker sent
  kStatusClosed = 5,
};

// The async side of a connection: its place in the worker pool and its processing state, in two
// cache lines, one written by the capture task and one by the worker.
struct AsyncLink {
  WorkerPool* pool = nullptr;      // set when the connection goes async
  uint32_t worker = 0;             // the worker it is pinned to
  uint32_t sent = 0;               // packets queued so far
  uint32_t doneSeen = 0;           // the worker's `done` when last looked at
  std::atomic<bool> ended{false};  // processing ended early (a panic): further packets are dropped
  // Keeps the connection alive while the worker may still see it: released when the worker
  // takes the end marker, the last thing queued for the connection.
  std::shared_ptr<tcpConnection> self;

  // The worker's own: packets processed, the wait for more of a kept message (0: none), its
  // direction, whether the message grew during the wait, and the timer.
  alignas(64) std::atomic<uint32_t> done{0};
  std::chrono::milliseconds wait{0};
  bool pendingRequest = false;
  bool moreArrived = false;
  bool gaveUp = false;
  bool finished = false;  // the processing's end work is done
  std::chrono::steady_clock::time_point deadline{};
  uint32_t timerIx = UINT32_MAX;  // place in the worker's timer heap
};

// Laid out by use, a cache line each: what every packet touches (the capture task's fields, then
// the processing state), the two streams, and the async side, which the worker and the capture
// task share.
struct alignas(64) tcpConnection {
  uint32_t usageListNode = 0;
  std::atomic<uint32_t> syncStatus{kStatusSync};
  bool seenAck = false;                  // the handshake phase is over
  bool lastOpWasARequest = false;        // the last packet with payload went to the server
  std::atomic<int8_t> pktTraceCount{0};  // packets still to trace; 0: tracing off
  std::atomic<bool> untracked{false};    // no longer counted among the sniffer's connections
  uint32_t nextSequenceNumber = 0;       // request Seq that a complete response must acknowledge
  bool processingResponse = false;       // inside a response
  std::unique_ptr<TcpConnectionHandler> handler;
  tcpConnectionKey key = 0;
  int64_t synTs = 0;  // client's opening SYN, ns since the epoch; 0 if not seen
  int64_t ackTs = 0;  // client's first bare ACK after the SYN; 0 if not seen

  alignas(64) tcpStream request;  // client to server
  tcpStream response;             // server to client

  alignas(64) AsyncLink async;  // async mode only

  bool tracing() const { return pktTraceCount.load(std::memory_order_relaxed) > 0; }
};

// A new connection, with its shared count in the same block. The block is aligned to a cache line
// by hand within a plain allocation: the library's aligned allocation costs several hundred
// instructions more, once per connection of a busy server.
std::shared_ptr<tcpConnection> NewConnection();

// The most packets buffered per stream (option stream-length-limit) unless the sniffer is told
// otherwise: 0 disables the limit, a negative value drops the payloads of a message as soon as one
// packet waits.
inline constexpr int kDefaultStreamLengthLimit = 400;

struct PushResult {
  bool kept = false;    // the packet stays buffered, waiting for more data
  bool gaveUp = false;  // the handler gave up on the connection
};

// Processes one packet of `c`. `p` may be the capture loop's record: it is copied only when it
// has to stay buffered. May change p.AckSeq (responses not captured). `streamLengthLimit` as
// kDefaultStreamLengthLimit says.
PushResult pushPacket(tcpConnection& c, TcpPacket& p, bool reportIncompletePayload, bool captureResponses,
                      int streamLengthLimit);
// Ends the current exchange: delivers or flushes both streams and empties them.
void pushFIN(tcpConnection& c, bool reportIncompletePayload, bool firstTimestamp, bool requestComplete);
// Partial delivery of one direction: 0 not yet (too little is blocked behind a gap), 1 delivered
// some and more is pending, 2 nothing is pending.
int sendPartialPayload(tcpConnection& c, bool requestDirection, bool force, bool useTimestamp);
// Ends a connection: inline connections are flushed here, async ones get the end marker (the
// caller waits while the worker's ring is full).
void close(tcpConnection& c, bool reportIncompletePayload);
// The packet trace line (logged unless the label is "PANIC").
std::string dumpPkt(const tcpConnection& c, const TcpPacket& p, const std::string& label);

}  // namespace qz::tcp
