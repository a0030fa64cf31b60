#include "agent/api_options.h"

#include <gtest/gtest.h>

#include "agent/config_init.h"
#include "agent/options.h"

namespace qz::agent {
namespace {

// Every registered option whose value names a local place (a file, directory, socket, program or
// URL), a credential, a TLS check or the sources read is set on the host only; the rest the API
// may tune. A new option of such a kind fails here until it is classed.
TEST(ApiOptionsTest, OptionsThatChooseFilesProgramsSocketsOrTrustAreHostOnly) {
  config::Config cfg;
  Options o;
  SetIdentity(cfg, "# Built test");
  RegisterSnifferOptions(cfg, o.sniffer);
  RegisterQueryOptions(cfg, o.query);
  size_t hostOnly = 0, tunable = 0;
  cfg.Flags().VisitAll([&](const config::Flag& f) {
    const std::string& name = f.name;
    bool place = name.ends_with("-uri") || name.ends_with("-dir") || name.ends_with("-file") || name == "pcap-helper" ||
                 name == "query-log" || name == "log-type" || name.ends_with("-certs") || name == "api-token" ||
                 name == "host-id" || name == "metrics-agent-name" || name == "parameter-store-prefix" ||
                 name == "config-file-strict";
    // Outputs that end the process have no place in a running agent's configuration either.
    bool oneShot = name == "help" || name == "h" || name == "help-json" || name == "help-secret" || name == "license" ||
                   name == "version" || name == "build-version";
    EXPECT_EQ(HostOnlyOption(name), place || oneShot) << name;
    (HostOnlyOption(name) ? hostOnly : tunable)++;
  });
  EXPECT_GT(tunable, 50u);
  EXPECT_GT(hostOnly, 15u);

  std::map<std::string, std::string> answer = {
      {"query-log", "/etc/cron.d/x"}, {"max-conn", "100"}, {"skip-certs", "true"}, {"log-level", "6"}};
  EXPECT_EQ(DropHostOnlyOptions(answer), (std::vector<std::string>{"query-log", "skip-certs"}));
  EXPECT_EQ(answer, (std::map<std::string, std::string>{{"log-level", "6"}, {"max-conn", "100"}}));
}

TEST(ApiOptionsTest, ShownValuesHideTheUserInformationOfUrls) {
  EXPECT_EQ(ShownValue("api-uri", "https://u:secret@api.example:443/x"), "https://xxxxx@api.example:443/x");
  EXPECT_EQ(ShownValue("aggr-uri", "/run/a.sock,udp://u:p@127.0.0.1:8034"), "/run/a.sock,udp://xxxxx@127.0.0.1:8034");
  EXPECT_EQ(ShownValue("proxy-uri", "socks5://u:p@proxy:1080"), "socks5://xxxxx@proxy:1080");
  // Other options are shown as they are, whatever they hold.
  EXPECT_EQ(ShownValue("query-whitelist-pattern", "a://b:c@d"), "a://b:c@d");
}

}  // namespace
}  // namespace qz::agent
