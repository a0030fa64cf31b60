#include "config/http_request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qz::config {

namespace {

// `url` as error texts show it: user information (which an endpoint variable may carry) becomes
// "xxxxx"; a text curl cannot read is left out.
std::string shownURL(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "<unreadable URL>";
  char* user = nullptr;
  char* password = nullptr;
  bool hasUser = curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
  bool hasPassword = curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(user);
  curl_free(password);
  if (hasUser || hasPassword) {
    curl_url_set(u.get(), CURLUPART_USER, "xxxxx", 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return "<unreadable URL>";
  std::string out(text);
  curl_free(text);
  return out;
}

constexpr size_t kMaxBody = 16 << 20;

struct Sink {
  HttpResponse* response;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->response->body.size() + len > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    sink->response->headers[name] = b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  return size * n;
}

}  // namespace

runtime::Result<HttpResponse> Perform(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return runtime::Error("curl_easy_init failed");
  CURL* h = curl.get();
  HttpResponse response;
  Sink sink{&response};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const auto& line : req.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (!req.awsSigV4.empty()) {
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.awsSigV4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (sink.tooLarge)
    return runtime::Error(req.method + " " + shownURL(req.url) + ": response larger than " + std::to_string(kMaxBody) +
                          " bytes");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return runtime::Error(req.method + " " + shownURL(req.url) + ": " + why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qz::config
