#pragma once
// The contract between the connection sniffer and a protocol handler. The sniffer knows TCP, not
// the database protocol: each tracked connection gets its own handler from a factory, is told
// about buffered request and response data (through a TcpReader), abandoned and restarted
// exchanges and the end of the connection, and the handler's answer steers what the sniffer keeps.
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/tcp_packet.h"
#include "tcp/tcp_reader.h"

namespace qz::telemetry {
struct MetricAgentData;  // connection information from the metrics agent
}

namespace qz::tcp {

// A handler's answer to an offer of buffered data.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // keep the data buffered; more of the message is needed
  DecoderDone = 1,      // done with the buffered data: the stream may be emptied
  DecoderGiveUp = 2,    // give up on this connection (for example, it is encrypted)
};

// Connection opens and closes, as reported on a sniffer's connection-event queue.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,       // new connection first seen as the client's SYN
  ConnOpenNoSyn = 2,     // new connection picked up without its SYN
  ConnOpenHint = 3,      // opened on a hint (not sent by the sniffer)
  ConnCloseFin = 4,      // closed by a FIN
  ConnCloseRst = 5,      // closed by a RST
  ConnCloseLru = 6,      // disposed of by the least-recently-used eviction
  ConnCloseHint = 7,     // disposed of on a hint (not sent by the sniffer)
  ConnCloseDecoder = 8,  // disposed of at the decoder's request
  ConnEncrypted = 9,     // the handler gave up on the connection
};

// One connection's protocol handler. Called only by the task that processes the connection, never
// by two at once. A reader is valid only during the call; an absent reader (nullptr) says: the
// message offered last is incomplete and the rest will not come.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection starts over (SYN, a segment in front of everything buffered) or is closed.
  virtual void OnClear() = 0;
  // Connection information from the metrics agent arrived for this connection.
  virtual void OnConninfo(const telemetry::MetricAgentData& info) = 0;
  // Request data is buffered and starts at the reader's position.
  virtual DecoderResponse OnRequest(capture::Timestamp ts, TcpReader* reader) = 0;
  // The current exchange was abandoned.
  virtual void OnReset() = 0;
  // Response data is buffered and starts at the reader's position.
  virtual DecoderResponse OnResponse(capture::Timestamp ts, TcpReader* reader) = 0;
};

// Makes the handler of each new connection. Called on the capture task for every new connection:
// must not block.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qz::tcp
