#include "agent/config_init.h"

#include <algorithm>
#include <cstdio>

#include "agent/identity.h"
#include "log/log.h"
#include "net/url.h"
#include "runtime/text.h"

namespace qz::agent {

const char* const kLicenseText =
    R"(qz-es-query usage terms

Copyright (c) Lumenor. All rights reserved.

This program is licensed, not sold. Holders of a Lumenor subscription may install
and run it on the hosts that the subscription covers, solely to monitor their own
Elasticsearch servers and to report the results to the Lumenor service. You may not
sell, rent, sublicense or distribute the program, nor modify it or reverse engineer
it, except where the law allows this despite these terms.

The program watches network traffic and reports telemetry about it. You are
responsible for running it only where you are entitled to observe that traffic.

THE PROGRAM IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,
INCLUDING THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NON-INFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR
ANY CLAIM, DAMAGES OR OTHER LIABILITY ARISING FROM THE USE OF THE PROGRAM.
)";

void SetIdentity(config::Config& cfg, std::string buildVersion) {
  cfg.Name = std::string(kAgentName);
  cfg.Version = config::Version{std::string(kAgentVersion)};
  cfg.Synopsis = std::string(kSynopsis);
  cfg.ConfigFile = std::string(kConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.ParameterStorePrefix.clear();
  cfg.BuildVersion = std::move(buildVersion);
  cfg.Init();
}

std::string ShownValue(std::string_view option, std::string_view value) {
  if (option != "api-uri" && option != "proxy-uri" && option != "aggr-uri" && option != "mysql-metrics-uri")
    return std::string(value);
  std::string out;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    out +=
        net::RedactURL(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

void LogConfiguration(const config::Config& cfg) {
  if (!log::Enabled(log::DEBUG)) return;
  for (const auto& [name, opt] : cfg.CurrentConfig()) {
    if (opt.Source.empty()) continue;
    log::Debugf("option {}={} source={}", name,
                opt.Sensitive ? "<sensitive>" : runtime::Quote(ShownValue(name, opt.Value)), opt.Source);
  }
}

void ConfigInit(config::Config& cfg, Options& options) {
  RegisterSnifferOptions(cfg, options.sniffer);
  RegisterQueryOptions(cfg, options.query);

  if (auto err = cfg.Parse()) log::Fatalln(err.text());
  if (cfg.Answered()) log::Exit(0);

  if (options.query.helpSecret) {
    cfg.Usage(true);
    log::Exit(0);
  }
  if (options.query.license) {
    std::fputs(kLicenseText, stdout);
    log::Exit(0);
  }
  if (auto err = CheckOptionRanges(cfg, options)) log::Fatalln(err.text());
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(options.query.logLevel, -1, 8)));

  if (auto ignored = cfg.IgnoredArguments(); !ignored.empty()) log::Warnf("{}", ignored);

  if (options.query.hostId == 0) log::Fatalln("host-id flag required.");
}

}  // namespace qz::agent
