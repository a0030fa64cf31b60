#include "agent/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/config_init.h"
#include "support/output_capture.h"

namespace qz::agent {
namespace {

// The capture side's options marked hidden.
const std::vector<std::string> kHiddenCaptureOptions = {"metrics-agent-name",
                                                        "tag-with-conn-id-level",
                                                        "robust-rate",
                                                        "robust-timeout",
                                                        "override-os-certs",
                                                        "skip-certs",
                                                        "sample-batch-size",
                                                        "dump-file",
                                                        "capture-mode",
                                                        "binding-add-interfaces",
                                                        "capture-subsampling",
                                                        "subsample-scaling",
                                                        "profiling",
                                                        "fetch-config",
                                                        "query-log-buffer-size",
                                                        "pid-dir",
                                                        "query-comment-pattern",
                                                        "mysql-metrics-uri",
                                                        "query-audit-pattern",
                                                        "enable-audit-first-filter",
                                                        "block-fanout",
                                                        "autolimit-digest-rate"};

size_t CountOptions(const config::Config& cfg) {
  size_t n = 0;
  cfg.Flags().VisitAll([&](const config::Flag&) { ++n; });
  return n;
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetIdentity(cfg, "# Built test"); }
  config::Config cfg;
  Options o;
};

TEST_F(OptionsTest, BothTablesRegisterEveryOptionWithItsDefault) {
  size_t builtIn = CountOptions(cfg);
  RegisterSnifferOptions(cfg, o.sniffer);
  EXPECT_EQ(CountOptions(cfg) - builtIn, 55u);
  RegisterQueryOptions(cfg, o.query);
  // the second table, "license", "es-query-events", "query-tags-period" and "max-query-families"
  EXPECT_EQ(CountOptions(cfg) - builtIn, 55u + 31u);

  struct Default {
    const char* name;
    const char* text;
  } defaults[] = {
      {"metrics-agent-name", "do-zo-vodador"},
      {"robust-rate", "1"},
      {"robust-timeout", "5s"},
      {"aggr-uri", "{RUNDIR}/lumenor/qz-aggregator/ipc.gob,127.0.0.1:8034"},
      {"aggr-bin-proto", "true"},
      {"capture-mode", "sync"},
      {"capture-buflen", "8388608"},
      {"capture-snaplen", "65552"},
      {"support-ipv6", "auto"},
      {"max-conn", "8000"},
      {"log-dir", "/var/log/lumenor/"},
      {"log-max-size", "50"},
      {"lock-dir", "/run/qz-es-query"},
      {"run-dir", "/var/run/lumenor"},
      {"digest-pfx-collapse", ""},
      {"digest-queue-size", "500"},
      {"log-level", "4"},
      {"host-id", "0"},
      {"tag-delimiters", "= "},
      {"max-tag-slots", "1000000"},
      {"tag-denylist", "uuid"},
      {"tag-blacklist", "uuid"},
      {"max-avg-digest-rate", "10"},
      {"sample-interval", "360"},
      {"max-important-sample-length", "16384"},
      {"config-file", "/etc/lumenor/qz-es-query.conf,/etc/lumenor/global.conf"},
      {"config-file-strict", "true"},
  };
  for (const auto& d : defaults) {
    const config::Flag* f = cfg.Flags().Lookup(d.name);
    ASSERT_NE(f, nullptr) << d.name;
    EXPECT_EQ(f->defValue, d.text) << d.name;
  }
  EXPECT_EQ(cfg.Flags().Lookup("log-level")->usage, "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(cfg.Flags().Lookup("query-obfuscation")->usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(cfg.sensitive, (std::set<std::string>{"api-token", "proxy-uri"}));
  // The query-event mode of the Elasticsearch handler: public, off unless asked for.
  EXPECT_EQ(cfg.Flags().Lookup("es-query-events")->defValue, "false");
  EXPECT_EQ(std::find(cfg.hidden.begin(), cfg.hidden.end(), "es-query-events"), cfg.hidden.end());
  // The cap on query families: hidden.
  EXPECT_EQ(cfg.Flags().Lookup("max-query-families")->defValue, "20000");
  EXPECT_NE(std::find(cfg.hidden.begin(), cfg.hidden.end(), "max-query-families"), cfg.hidden.end());
  // The period of the query tag task: hidden, a minute unless a test shortens it.
  EXPECT_EQ(cfg.Flags().Lookup("query-tags-period")->defValue, "60");
  EXPECT_NE(std::find(cfg.hidden.begin(), cfg.hidden.end(), "query-tags-period"), cfg.hidden.end());
  for (const auto& name : kHiddenCaptureOptions) {
    EXPECT_NE(std::find(cfg.hidden.begin(), cfg.hidden.end(), name), cfg.hidden.end()) << name;
    EXPECT_NE(cfg.Flags().Lookup(name), nullptr) << name;
  }
}

TEST_F(OptionsTest, DenylistAndItsOldNameShareOneSetting) {
  RegisterSnifferOptions(cfg, o.sniffer);
  RegisterQueryOptions(cfg, o.query);
  ASSERT_FALSE(cfg.Flags().Set("tag-blacklist", "a,b"));
  EXPECT_EQ(o.query.tagDenylist.items(), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(cfg.Flags().Set("support-ipv6", "true"));
  EXPECT_TRUE(o.sniffer.supportIpv6.Is("true"));
  EXPECT_EQ(cfg.Flags().Set("support-ipv6", "yes").text(),
            "invalid value \"yes\" for flag -support-ipv6: value not allowed");
}

// A boolean given its value as a separate word ends the parse; the warning about the rest must
// not carry the token that follows it.
TEST_F(OptionsTest, IgnoredArgumentsWarningKeepsTheTokenOut) {
  const char* argv[] = {"qz-es-query", "-host-id=1", "-skip-certs", "true", "-api-token=T0KEN-in-args"};
  config::Config::SetProcessArguments(5, argv);
  qz::testing::OutputCapture stderrCapture;
  ConfigInit(cfg, o);
  std::string logged = stderrCapture.Take();
  config::Config::SetProcessArguments(1, argv);
  EXPECT_NE(logged.find("ignoring 2 command-line arguments from the first one that is not an option: \"true\""),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("T0KEN"), std::string::npos) << logged;
  EXPECT_TRUE(o.sniffer.skipCerts);
  EXPECT_TRUE(o.sniffer.apiToken.empty());
}

TEST(TagDelimitersTest, Lengths) {
  struct Case {
    const char* in;
    const char* stored;  // nullptr: rejected
  } cases[] = {{"", ""}, {"=", "= "}, {":;", ":;"}, {"=&:;", "=&:;"}, {"abc", nullptr}, {"abcde", nullptr}};
  for (const auto& c : cases) {
    TagDelimiters d("= ");
    auto err = d.Set(c.in);
    if (c.stored) {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(d.String(), c.stored);
    } else {
      EXPECT_EQ(err.text(), "invalid number of delimiters");
      EXPECT_EQ(d.String(), "= ");
    }
  }
}

}  // namespace
}  // namespace qz::agent
