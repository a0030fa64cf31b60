#pragma once
// The process-wide network set-up, done once at start-up after the options are read: the
// transport's time-outs, the proxy (http, https or socks5 URI, "auto" from the environment, or
// none), the trust roots carried in the program instead of the operating system's, and the switch
// that turns certificate checks off.
#include <string>
#include <string_view>

#include "net/transport.h"
#include "runtime/result.h"

namespace qz::net {

// Makes the transport and installs it as the process default. Errors: a proxy URI that does not
// parse, an unknown scheme ("unknown scheme ftp"), or a bad SOCKS host or port.
runtime::Error NetSetup(const std::string& proxyURI, bool overrideOSCerts, bool skipCerts);
// The same with other base settings (time-outs, trust roots); tests use it.
runtime::Error NetSetup(const std::string& proxyURI, bool overrideOSCerts, bool skipCerts, TransportSettings base);

// The CA bundle carried in the program (public root certificates, PEM).
std::string_view CaBundle();
// The bundle, checked once to hold certificates; a bundle without any stops the process with
// the panic "invalid PEM".
const std::string& loadCaRootCerts();
// The number of certificates in a PEM text.
int CountPEMCertificates(std::string_view pem);

}  // namespace qz::net
