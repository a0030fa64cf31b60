#include "net/net_setup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/proxy.h"
#include "runtime/panic.h"

namespace qz::net {

// Generated at build time from data/ca-certificates.crt.
extern const char kCaBundle[];
extern const unsigned long kCaBundleSize;

using runtime::Error;
using runtime::Result;

std::string_view CaBundle() { return {kCaBundle, kCaBundleSize}; }

int CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

const std::string& loadCaRootCerts() {
  // Checked by the first call; a bundle that fails the check panics at every call.
  static const std::string roots = [] {
    if (CountPEMCertificates(CaBundle()) == 0) throw runtime::Panic("invalid PEM");
    return std::string(CaBundle());
  }();
  return roots;
}

Error NetSetup(const std::string& proxyURI, bool overrideOSCerts, bool skipCerts) {
  return NetSetup(proxyURI, overrideOSCerts, skipCerts, TransportSettings{});
}

Error NetSetup(const std::string& proxyURI, bool overrideOSCerts, bool skipCerts, TransportSettings settings) {
  settings.skipCerts = skipCerts;
  std::shared_ptr<Dialer> direct = std::make_shared<timeoutCapableDialer>(settings.dialTimeout);
  std::shared_ptr<Dialer> dial = direct;
  ProxyFunc proxy;  // none: every request goes direct

  if (proxyURI == "auto") {
    auto fromEnv = FromEnvironment(direct);
    if (fromEnv != direct) {
      dial = fromEnv;
    } else {
      proxy = [env = EnvProxy::FromEnvironment()](const URL& u) { return env.ProxyFor(u); };
    }
  } else if (!proxyURI.empty()) {
    auto u = ParseURL(proxyURI);
    if (!u) return u.error();
    if (u->Scheme == "http" || u->Scheme == "https") {
      // Link-local addresses (cloud metadata services) are never proxied.
      proxy = [p = *u](const URL& req) -> Result<std::optional<URL>> {
        if (req.Host.starts_with("169.254.")) return std::optional<URL>();
        return std::optional<URL>(p);
      };
    } else if (u->Scheme == "socks5" || u->Scheme == "socks") {
      auto d = FromURL(*u, direct);
      if (!d) return d.error();
      dial = *d;
    } else {
      return Error("unknown scheme " + u->Scheme);
    }
  }

  if (overrideOSCerts) settings.trustedRoots = loadCaRootCerts();
  SetDefaultTransport(std::make_shared<logTransport>(std::move(settings), std::move(proxy), std::move(dial)));
  return {};
}

}  // namespace qz::net
