#include "proto/es_connection_state.h"

#include "log/log.h"
#include "runtime/text.h"

namespace qz::proto {

OriginEndpoint OriginEndpoint::SourceOf(const capture::TcpPacket& p) {
  return {true, p.IsIPv4, {p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3}, p.Source};
}

std::string OriginEndpoint::text() const {
  if (!known) return "";
  capture::TcpPacket p;
  p.IsIPv4 = isIPv4;
  p.SrcAddr0 = addr[0];
  p.SrcAddr1 = addr[1];
  p.SrcAddr2 = addr[2];
  p.SrcAddr3 = addr[3];
  p.Source = port;
  return p.GetSrc();
}

tcp::DecoderResponse EsConnectionState::OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) {
  if (origin.empty() && reader != nullptr) {
    if (const capture::TcpPacket* first = reader->First()) origin = OriginEndpoint::SourceOf(*first);
  }
  // Every packet with payload comes here: the debug lines are behind one level check, since
  // their arguments and source location cost more than the rest of the call when they are off.
  const bool debug = log::Enabled(log::DEBUG);
  if (state != EsInit) {
    if (debug)
      log::Debugf("{{{}}} #### OnRequest state {} ofs={} reader={}", origin, static_cast<int>(state), reqOffset,
                  runtime::FormatBool(reader != nullptr));
  } else {
    if (debug)
      log::Debugf("{{{}}} #### OnRequest state {} ofs={} INIT->RESET reader={}", origin, static_cast<int>(state),
                  reqOffset, runtime::FormatBool(reader != nullptr));
    state = EsReset;
  }
  if (reader != nullptr) {
    reader->Restore(reqOffset);
    onRequestTs = ts;
  } else {
    if (debug) log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
    reqOffset.Reset();
  }
  return tcp::DecoderDone;
}

tcp::DecoderResponse EsConnectionState::OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) {
  const bool debug = log::Enabled(log::DEBUG);  // one level check, as in OnRequest
  if (debug)
    log::Debugf("{{{}}} #### OnResponse state {} ofs={} reader={}", origin, static_cast<int>(state), rspOffset,
                runtime::FormatBool(reader != nullptr));
  if (reader != nullptr) {
    reader->Restore(rspOffset);
    onResponseTs = ts;
  } else {
    if (debug) log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rspOffset.Reset();
  }
  return tcp::DecoderDone;
}

tcp::TcpConnectionHandlerFactory NewEsConnectionStateFactory(std::shared_ptr<query::QueryEventChan> events) {
  return [events = std::move(events)]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<EsConnectionState>(events);
  };
}

}  // namespace qz::proto
