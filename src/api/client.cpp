#include "api/client.h"

#include <fmt/format.h>
#include <zlib.h>

#include "log/log.h"
#include "net/transport.h"
#include "net/url.h"
#include "runtime/text.h"

namespace qz::api {

using runtime::Error;
using runtime::Result;

namespace {

base::Mutex baseMux;
std::string baseURL GUARDED_BY(baseMux) = QZ_DEFAULT_API_URI;

base::Mutex clientsMux;
std::vector<std::shared_ptr<Client>> clients GUARDED_BY(clientsMux);

Result<std::string> gzip(std::string_view in, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot start the compressor");
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  return out;
}

// "/hosts/1/agents/x/checkin" -> "hosts"; "_" when there is no first segment.
std::string firstSegment(std::string_view path) {
  if (!path.starts_with('/')) return "_";
  path.remove_prefix(1);
  std::string_view seg = path.substr(0, path.find_first_of("/?"));
  return seg.empty() ? "_" : std::string(seg);
}

// Percent-encoding of a query key or value.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// "Post", "Get": how an error names the request's method.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

void SetBaseURL(std::string url) {
  base::MutexLock lock(baseMux);
  baseURL = std::move(url);
}

std::string BaseURL() {
  base::MutexLock lock(baseMux);
  return baseURL;
}

std::string DefaultBaseURL() { return QZ_DEFAULT_API_URI; }

Client::Client(std::string token, std::chrono::milliseconds timeout) : token_(std::move(token)), timeout_(timeout) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", fmt::format("lumenor-go-api-client/{}", kClientVersion)},
  };
}

std::shared_ptr<Client> NewClient(std::string token, std::chrono::milliseconds timeout) {
  auto c = std::make_shared<Client>(std::move(token), timeout);
  base::MutexLock lock(clientsMux);
  clients.push_back(c);
  return c;
}

void Client::SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
bool Client::ReadOnly() const { return readOnly_; }

Stats Client::GetStats() const {
  base::MutexLock lock(statsMux_);
  Stats s;
  s.RequestCount = requestCount_;
  s.BytesSentBySegment = bytesSent_;
  for (const auto& [k, v] : bytesSent_) s.BytesSent += v;
  return s;
}

Stats GetStats() {
  std::vector<std::shared_ptr<Client>> all;
  {
    base::MutexLock lock(clientsMux);
    all = clients;
  }
  Stats total;
  for (const auto& c : all) {
    Stats s = c->GetStats();
    total.RequestCount += s.RequestCount;
    total.BytesSent += s.BytesSent;
    for (const auto& [k, v] : s.BytesSentBySegment) total.BytesSentBySegment[k] += v;
  }
  return total;
}

void Client::count(std::string_view path, uint64_t bytes) {
  base::MutexLock lock(statsMux_);
  ++requestCount_;
  if (bytes != 0) bytesSent_[firstSegment(path)] += bytes;
}

std::function<void(std::string_view)> ProcessLog() {
  return [](std::string_view line) { log::Warnf("{}", line); };
}

Result<Json> DecodeAnswer(std::string_view body) {
  // Nesting is bounded so that a hostile answer cannot exhaust the stack of code that walks it.
  constexpr int kMaxDepth = 512;
  struct TooDeep {};
  try {
    return Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with('[')) what.remove_prefix(std::min(what.size(), what.find("] ") + 2));
    return Error(fmt::format("decoding the answer: {}", what));
  } catch (const TooDeep&) {
    return Error(fmt::format("decoding the answer: nested deeper than {} levels", kMaxDepth));
  }
}

Result<std::map<std::string, std::string>> DecodeConfig(const Json& answer) {
  std::map<std::string, std::string> out;
  if (answer.is_null()) return out;
  if (!answer.is_object())
    return Error(fmt::format("decoding the answer: a {} where an object of texts belongs", answer.type_name()));
  for (const auto& [k, v] : answer.items()) {
    if (v.is_null()) continue;
    if (!v.is_string())
      return Error(
          fmt::format("decoding the answer: a {} where a text belongs, at {}", v.type_name(), runtime::Quote(k)));
    out[k] = v.get<std::string>();
  }
  return out;
}

Reply Client::makeRequest(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& params, const Json& body, Json* answer) {
  Reply r;
  if (readOnly_ && method != "GET" && method != "HEAD") {
    r.response = ApiResponse{200, "200 OK"};
    return r;
  }
  // Anything quoted back from the network goes through this before it reaches an error or log.
  auto redact = [this](std::string s) {
    if (token_.empty()) return s;
    for (size_t at = s.find(token_); at != std::string::npos; at = s.find(token_, at))
      s.replace(at, token_.size(), "[REDACTED]");
    return s;
  };

  net::Request req;
  req.method = std::string(method);
  req.timeout = timeout_;
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (gzipEnabled_) {
    auto gz = gzip(Encode(body), compressionLevel_);
    if (!gz) {
      r.err = gz.error();
      return r;
    }
    req.body = std::move(*gz);
    req.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    req.body = Encode(body);
  }
  const uint64_t bytesSent = req.body.size();

  req.url = fmt::format("{}/{}{}", BaseURL(), kApiVersion, path);
  if (!params.empty()) {
    std::string q;
    for (const auto& [k, v] : params) q += (q.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
    req.url += "?" + q;
  }

  auto res = net::DefaultTransport()->RoundTrip(req);
  // Every request handed to the transport counts, answered or not: during an outage the
  // counters show the attempts.
  count(path, bytesSent);
  if (!res) {
    r.err = Error(
        redact(fmt::format("{} {}: {}", opName(method), runtime::Quote(net::RedactURL(req.url)), res.error().text())));
    return r;
  }
  const net::Response& resp = *res;
  r.response = ApiResponse{resp.statusCode, resp.status};

  if (isRedirect(resp.statusCode) && !resp.Header("Location").empty()) {
    r.err = Error("api-client does not follow HTTP redirects");
  } else if (resp.statusCode > 299) {
    r.err = Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.status, bytesSent));
  }

  bool decoded = false;
  if (!r.err && answer && method != "HEAD" && resp.bodyLength > 0) {
    decoded = true;
    if (resp.bodyError) {
      r.err = Error(redact(resp.bodyError.text()));
    } else if (resp.bodyLength > resp.body.size()) {
      r.err = Error(fmt::format("decoding the answer: longer than {} bytes", resp.body.size()));
    } else if (auto j = DecodeAnswer(resp.body)) {
      *answer = std::move(*j);
    } else {
      r.err = j.error();
    }
  }

  if (!r.err && !decoded && Log && resp.bodyLength > 0) {
    std::string head = redact(resp.body).substr(0, 50);
    for (char& ch : head)
      if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '.';
    Log(fmt::format("{} {} unexpected payload[{}] {}", method, path, resp.bodyLength, runtime::Quote(head)));
  }
  return r;
}

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, int pid, std::string_view version, uint32_t started,
                             std::string_view sha, uint32_t ts, const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus status{pid, std::string(version), started, std::string(sha), ts, tasks};
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), {}, status, nullptr);
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features) {
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), {}, features, nullptr);
}

ConfigReply AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ConfigReply out;
  Json answer;
  static_cast<Reply&>(out) =
      c_.makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), {}, Json::object(), &answer);
  if (!out.err) {
    if (auto m = DecodeConfig(answer)) out.config = std::move(*m);
    else out.err = m.error();
  }
  return out;
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                  const std::map<std::string, ConfigElem>& options) {
  ConfigData data;
  for (const auto& [name, opt] : options) {
    ConfigElem e = opt;
    if (name.starts_with("secret-") && e.Value && !e.Value->empty()) e.Value = "secret";
    data.Elems[name] = std::move(e);
  }
  Json answer;  // decoded and dropped
  Reply r = c_.makeRequest("PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent), {}, data,
                           &answer);
  if (!r.err) {
    if (auto m = DecodeConfig(answer); !m) r.err = m.error();
  }
  return r;
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                                 std::string_view profile) {
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, kind), {},
                        Json(Base64(profile)), nullptr);
}

Reply EventsService::Create(Event event) {
  if (event.Group.empty()) event.Group = "system";
  return c_.makeRequest("POST", "/events", {}, event, nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_.makeRequest("PUT", "/queries", {}, queries, nullptr);
}

}  // namespace qz::api
