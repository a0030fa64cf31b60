#include "net/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "net/endpoint.h"
#include "net/proxy.h"
#include "runtime/text.h"

namespace qz::net {

using runtime::Error;
using runtime::Result;
using Clock = std::chrono::steady_clock;

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

struct logTransport::Handle {
  CURL* easy = curl_easy_init();
  ~Handle() { curl_easy_cleanup(easy); }
};

namespace {

// Stands for every host name in curl's resolver: the dialer resolves and connects itself (and a
// SOCKS proxy resolves the name remotely), so curl must neither look names up nor connect on its
// own. A documentation-only address fails fast if it were ever used.
constexpr const char* kPlaceholderAddress = "192.0.2.1";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that hangs up ends a request with an error, not the process: the entry ignores
    // SIGPIPE for the whole process at start-up (runtime::IgnoreBrokenPipes).
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The state of one request, shared with curl's callbacks.
struct Call {
  const TransportSettings* settings = nullptr;
  Dialer* dialer = nullptr;
  std::string dialAddress;  // host:port of the destination or of the HTTP proxy
  std::string requestURI;
  Clock::time_point deadline;
  std::optional<Clock::time_point> dialDone, sent, cancelStart;
  bool gotHeader = false;
  std::string dialError;
  std::string abortReason;
  size_t maxBody = 0;
  Response resp;

  void cancel() {
    if (cancelStart) return;
    log::Warnf("Cancelling request with uri {}", runtime::Quote(requestURI));
    cancelStart = Clock::now();
  }
};

curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* call = static_cast<Call*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  Context ctx{call->deadline};
  auto c = call->dialer->Dial("tcp", call->dialAddress, &ctx);
  if (!c) {
    call->dialError = c.error().text();
    return CURL_SOCKET_BAD;
  }
  call->dialDone = Clock::now();
  return c->release();
}

int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int prereq(void* p, char*, char*, int, int) {
  static_cast<Call*>(p)->sent = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* buf, size_t size, size_t n, void* p) {
  auto* call = static_cast<Call*>(p);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): start over.
    call->resp.headers.clear();
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    call->resp.status = std::string(status);
    call->gotHeader = call->sent.has_value();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* buf, size_t size, size_t n, void* p) {
  auto* call = static_cast<Call*>(p);
  size_t len = size * n;
  call->resp.bodyLength += len;
  if (call->resp.body.size() < call->maxBody)
    call->resp.body.append(buf, std::min(len, call->maxBody - call->resp.body.size()));
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(p);
  auto now = Clock::now();
  if (now >= call->deadline) {
    call->cancel();
    return 1;
  }
  if (call->sent && !call->gotHeader && now - *call->sent >= call->settings->responseHeaderTimeout) {
    call->abortReason = "net/http: timeout awaiting response headers";
    return 1;
  }
  if (call->dialDone && !call->sent && now - *call->dialDone >= call->settings->tlsHandshakeTimeout) {
    call->abortReason = "net/http: TLS handshake timeout";
    return 1;
  }
  return 0;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool validHeaderName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// host:port of a URL, with the scheme's port when it names none.
std::string canonicalAddr(const URL& u) {
  std::string port = u.Port();
  return JoinHostPort(u.Hostname(), port.empty() ? defaultPort(u.Scheme) : port);
}

long millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

logTransport::logTransport(TransportSettings settings, ProxyFunc proxy, std::shared_ptr<Dialer> dial)
    : settings_(std::move(settings)), proxy_(std::move(proxy)), dial_(std::move(dial)) {
  globalInit();
}

logTransport::~logTransport() = default;

std::unique_ptr<logTransport::Handle> logTransport::take() {
  {
    base::MutexLock lock(poolMux_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      // Options start over; the handle's live connections stay for reuse.
      curl_easy_reset(h->easy);
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void logTransport::give(std::unique_ptr<Handle> h) {
  constexpr size_t kMaxIdleHandles = 8;
  base::MutexLock lock(poolMux_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<std::optional<URL>> logTransport::ProxyFor(const URL& u) const {
  if (!proxy_) return std::optional<URL>();
  return proxy_(u);
}

Result<Response> logTransport::RoundTrip(const Request& req) {
  auto url = ParseURL(req.url);
  if (!url) return url.error();
  if (url->Scheme != "http" && url->Scheme != "https")
    return Error(fmt::format("unsupported protocol scheme {}", runtime::Quote(url->Scheme)));
  if (url->Host.empty()) return Error("http: no Host in request URL");
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name))
      return Error(fmt::format("net/http: invalid header field name {}", runtime::Quote(name)));
    // The value is left out of the text: it may be a credential.
    if (!validHeaderValue(value))
      return Error(fmt::format("net/http: invalid header field value for {}", runtime::Quote(name)));
  }

  Call call;
  call.settings = &settings_;
  call.dialer = dial_.get();
  call.dialAddress = canonicalAddr(*url);
  call.requestURI = url->RequestURI();
  call.maxBody = req.maxBody;
  auto timeout = req.timeout.count() > 0 ? req.timeout : settings_.clientTimeout;
  call.deadline = Clock::now() + timeout;

  auto h = take();
  CURL* c = h->easy;
  char errbuf[CURL_ERROR_SIZE] = "";
  Slist headers, resolve;
  std::shared_ptr<Dialer> socksForRequest;
  std::string curlProxy, proxyUser, proxyPassword;
  std::string resolveHost = url->Hostname(), resolvePort = url->Port().empty() ? defaultPort(url->Scheme) : url->Port();

  auto proxy = ProxyFor(*url);
  if (!proxy) return Error("proxyconnect tcp: " + proxy.error().text());
  if (auto& p = *proxy) {
    if (p->Scheme == "socks5") {
      URL copy = *p;
      auto d = FromURL(copy, dial_);
      if (!d) return d.error();
      socksForRequest = *d;
      call.dialer = socksForRequest.get();
    } else if (p->Scheme == "http" || p->Scheme == "https") {
      std::string port = p->Port().empty() ? defaultPort(p->Scheme) : p->Port();
      std::string host = p->Hostname();
      curlProxy = p->Scheme + "://" + JoinHostPort(host, port);
      curl_easy_setopt(c, CURLOPT_PROXYTYPE, p->Scheme == "https" ? CURLPROXY_HTTPS : CURLPROXY_HTTP);
      if (p->HasUser) {
        proxyUser = p->User;
        proxyPassword = p->Password;
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
      }
      call.dialAddress = JoinHostPort(host, port);
      resolveHost = host;
      resolvePort = port;
    } else {
      return Error(fmt::format("proxyconnect: unsupported proxy scheme {}", runtime::Quote(p->Scheme)));
    }
  }
  if (!IP::Parse(resolveHost)) {
    resolve.add(fmt::format("{}:{}:{}", resolveHost, resolvePort, kPlaceholderAddress));
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
  }
  // An empty proxy text also keeps curl from reading proxy variables of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, curlProxy.c_str());

  for (const auto& [name, value] : req.headers) headers.add(name + ": " + value);
  headers.add("Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &call);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, sockOpt);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &call);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(timeout));
  // The dialer keeps to the dial time-out; what is left of this covers the TLS handshake.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(settings_.dialTimeout + settings_.tlsHandshakeTimeout));
  curl_easy_setopt(
      c, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(settings_.idleConnTimeout).count()));

  curl_blob roots{const_cast<char*>(settings_.trustedRoots.data()), settings_.trustedRoots.size(), CURL_BLOB_NOCOPY};
  if (settings_.skipCerts) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else if (!settings_.trustedRoots.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  give(std::move(h));

  auto now = Clock::now();
  // Once the request is on its way only the whole-request time-out is left to fire (curl's clock
  // may call it a little before ours does).
  if (rc == CURLE_OPERATION_TIMEDOUT && (call.sent || now >= call.deadline)) call.cancel();
  if (call.cancelStart)
    log::Warnf("Request with uri {} successfully cancelled after {}", runtime::Quote(call.requestURI),
               runtime::FormatDuration(now - *call.cancelStart));
  call.resp.statusCode = static_cast<int>(code);
  if (rc == CURLE_OK) return std::move(call.resp);

  if (call.gotHeader && code > 0) {
    // The answer came; only its body was cut short.
    std::string why = call.cancelStart
                          ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                      : !call.abortReason.empty() ? call.abortReason
                      : errbuf[0]                 ? errbuf
                                                  : curl_easy_strerror(rc);
    call.resp.bodyError = Error(why);
    return std::move(call.resp);
  }
  std::string why;
  if (!call.dialError.empty()) why = call.dialError;
  else if (call.cancelStart) why = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  else if (!call.abortReason.empty()) why = call.abortReason;
  else if (rc == CURLE_OPERATION_TIMEDOUT && !call.sent) why = "net/http: TLS handshake timeout";
  else why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Failures on the way to and through an HTTP proxy say so.
  if (!curlProxy.empty() && !call.sent) why = "proxyconnect tcp: " + why;
  return Error(why);
}

namespace {
base::Mutex defaultMux;
std::shared_ptr<logTransport> defaultTransport GUARDED_BY(defaultMux);
}  // namespace

std::shared_ptr<logTransport> DefaultTransport() {
  base::MutexLock lock(defaultMux);
  if (!defaultTransport) {
    TransportSettings s;
    defaultTransport =
        std::make_shared<logTransport>(s, nullptr, std::make_shared<timeoutCapableDialer>(s.dialTimeout));
  }
  return defaultTransport;
}

void SetDefaultTransport(std::shared_ptr<logTransport> t) {
  base::MutexLock lock(defaultMux);
  defaultTransport = std::move(t);
}

}  // namespace qz::net
