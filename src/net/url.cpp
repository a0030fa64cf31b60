#include "net/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

#include "runtime/strings.h"
#include "runtime/text.h"

namespace qz::net {

using runtime::Error;
using runtime::Result;

namespace {

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// As libcurl reads a scheme (any of these characters in any place), so that the layout splits
// the text where it does.
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Where the parts of "scheme://userinfo@host:port/..." lie in the raw text. Only used to redact
// user information from error texts and for the forms the URL API reads otherwise than the
// callers must see them (no host, an out-of-range port); the parsing itself is libcurl's.
struct Layout {
  std::string_view scheme;    // empty when the text does not start with "scheme:"
  size_t slashes = 0;         // after "scheme:"
  size_t authorityStart = 0;  // after "scheme:" and its slashes, or 0 without a scheme
  size_t hostStart = 0;       // after the last "@" of the authority
  size_t authorityEnd = 0;    // the first "/", "?" or "#" after the authority, or the end
};

Layout layoutOf(std::string_view raw) {
  Layout l;
  size_t colon = raw.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon && ok; ++i) ok = isSchemeChar(raw[i]);
    if (ok) {
      l.scheme = raw.substr(0, colon);
      l.authorityStart = colon + 1;
      while (l.authorityStart < raw.size() && raw[l.authorityStart] == '/') ++l.slashes, ++l.authorityStart;
    }
  }
  l.authorityEnd = std::min(raw.find_first_of("/?#", l.authorityStart), raw.size());
  std::string_view authority = raw.substr(l.authorityStart, l.authorityEnd - l.authorityStart);
  size_t at = authority.rfind('@');
  l.hostStart = at == std::string_view::npos ? l.authorityStart : l.authorityStart + at + 1;
  return l;
}

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> getPart(CURLU* h, CURLUPart what, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(h, what, &p, flags) != CURLUE_OK || !p) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

// Any scheme (socks5 is no transfer protocol of libcurl's), the path as written.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

Result<URL> parse(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return Error("invalid control character in URL");
  const Layout l = layoutOf(raw);
  URL u;
  // "socks5://user:pw@", and "scheme:" with one or three slashes, which libcurl would read as
  // "scheme://" but which have no authority ("socks5:///path" has the path /path): a URL without
  // a host, which the callers refuse with their own words.
  if (!l.scheme.empty() && l.slashes > 0 && (l.slashes != 2 || l.hostStart == l.authorityEnd)) {
    u.Scheme = runtime::ToLower(l.scheme);
    return u;
  }
  std::string text(raw);
  // A port beyond 65535 is the caller's to judge as well: parse without it and put it back.
  std::string farPort;
  CurlUrl h(curl_url());
  if (!h) return Error("out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    std::string_view hostport = raw.substr(l.hostStart, l.authorityEnd - l.hostStart);
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos &&
        colon + 1 < hostport.size() && validOptionalPort(hostport.substr(colon))) {
      farPort = std::string(hostport.substr(colon + 1));
      text.erase(l.hostStart + colon, hostport.size() - colon);
      rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags);
    }
  }
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);  // "Bad scheme": lower case like the other texts here
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && why[1] >= 'a' && why[1] <= 'z')
      why[0] = char(why[0] - 'A' + 'a');
    return Error(why);
  }

  u.Scheme = runtime::ToLower(getPart(h.get(), CURLUPART_SCHEME).value_or(""));
  // User and password as written must also decode (libcurl refuses an escaped NUL). Skipped, an
  // undecodable user would leave a password without a user.
  for (auto [part, value, has] :
       {std::tuple{CURLUPART_USER, &u.User, &u.HasUser}, std::tuple{CURLUPART_PASSWORD, &u.Password, &u.HasPassword}}) {
    if (!getPart(h.get(), part)) continue;
    auto decoded = getPart(h.get(), part, CURLU_URLDECODE);
    if (!decoded) return Error("invalid userinfo");
    *value = std::move(*decoded);
    *has = true;
  }
  u.Host = getPart(h.get(), CURLUPART_HOST).value_or("");
  if (auto zone = getPart(h.get(), CURLUPART_ZONEID); zone && u.Host.ends_with(']')) {
    // An interface name or number (RFC 6874 allows unreserved characters only); libcurl takes
    // more, which would break the host:port splitting further on.
    bool unreserved = !zone->empty() && std::all_of(zone->begin(), zone->end(), [](char c) {
      return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
    if (!unreserved) return Error("bad IPv6 zone");
    u.Host.insert(u.Host.size() - 1, "%" + *zone);
  }
  if (!farPort.empty()) {
    u.Host += ":" + farPort;
  } else if (auto port = getPart(h.get(), CURLUPART_PORT)) {
    u.Host += ":" + *port;
  }
  u.Path = getPart(h.get(), CURLUPART_PATH).value_or("");
  u.RawQuery = getPart(h.get(), CURLUPART_QUERY).value_or("");
  return u;
}

}  // namespace

std::string RedactURL(std::string_view text) {
  const Layout l = layoutOf(text);
  if (l.hostStart == l.authorityStart) return std::string(text);
  return std::string(text.substr(0, l.authorityStart)) + "xxxxx" + std::string(text.substr(l.hostStart - 1));
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = !Path.empty() ? Path : std::string("/");
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto u = parse(text);
  if (!u) return Error(fmt::format("parse {}: {}", runtime::Quote(RedactURL(text)), u.error().text()));
  return u;
}

Result<SplitAddr> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  SplitAddr out;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qz::net
