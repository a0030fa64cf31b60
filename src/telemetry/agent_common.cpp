#include "telemetry/agent_common.h"

#include <openssl/evp.h>

#include "runtime/panic.h"
#include "runtime/strings.h"
#include "telemetry/names.h"

namespace qz::telemetry {

namespace {

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

std::string ScrubOriginTag(std::string_view origin) {
  std::string_view s = runtime::TrimSpace(origin);
  while (s.size() >= 2 && isQuote(s.front()) && s.back() == s.front())
    s = runtime::TrimSpace(s.substr(1, s.size() - 2));
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
  } else {
    s = s.substr(0, s.find(':'));
  }
  return ScrubMetricNameComponent(s);
}

uint64_t QueryIdOfText(std::string_view text) {
  // The digest is looked up once and each thread keeps one context: a lookup by name and a fresh
  // context per call cost more than hashing a query's text.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context c;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md5 == nullptr || c.ctx == nullptr || !EVP_DigestInit_ex2(c.ctx, md5, nullptr) ||
      !EVP_DigestUpdate(c.ctx, text.data(), text.size()) || !EVP_DigestFinal_ex(c.ctx, digest, &len) || len < 8)
    throw runtime::Panic("MD5 digest failed");
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

const SpecialQueryIds& SpecialIds() {
  static const SpecialQueryIds ids{
      QueryIdOfText("unknown prepared statement"),
      QueryIdOfText("login"),
      QueryIdOfText("malformed query"),
      QueryIdOfText(""),
  };
  return ids;
}

}  // namespace qz::telemetry
