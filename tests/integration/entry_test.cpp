// The built qz-es-query binary: identity, usage outputs, option sources and their precedence
// (with a fake parameter store), errors and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/fake_ssm.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

using qz::testing::FakeSsm;
using qz::testing::RunResult;
using qz::testing::TempDir;
using qz::testing::WriteFile;

const std::set<std::string> kHidden = {
    // capture side
    "metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout", "override-os-certs", "skip-certs",
    "sample-batch-size", "dump-file", "capture-mode", "binding-add-interfaces", "capture-subsampling",
    "subsample-scaling", "profiling", "fetch-config", "query-log-buffer-size", "pid-dir", "query-comment-pattern",
    "mysql-metrics-uri", "query-audit-pattern", "enable-audit-first-filter", "block-fanout", "autolimit-digest-rate",
    // query-metrics side
    "help-secret", "license", "disable-tagging", "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics",
    "digest-stopwords", "tag-blacklist", "dry-run", "enable-cardinality-metrics", "max-cardinality-slots", "query-log",
    "max-sample-length", "query-tags-period", "max-query-families",
    // the engine's own
    "h", "build-version"};

const std::set<std::string> kPublicSample = {
    "aggr-uri", "api-token", "binding",  "capture-device",         "config-file",  "help",           "help-json",
    "host-id",  "log-level", "max-conn", "parameter-store-prefix", "support-ipv6", "tag-delimiters", "version"};

constexpr const char* kToken = "tok-9f8e7d6c5b4a-never-print-me";

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { home = tmp.path(); }
  // A clean environment: no QZ_ or AWS_ variables of the machine's.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "AWS_EC2_METADATA_DISABLED=true"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  RunResult Agent(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    args.insert(args.begin(), QZ_ES_QUERY_BIN);
    return qz::testing::Run(args, Env(std::move(extraEnv)));
  }
  // Option names listed in a text usage ("  -name=" lines).
  static std::set<std::string> Listed(const std::string& usage) {
    std::set<std::string> names;
    std::regex line("(^|\n)  -([a-z0-9-]+)=\"");
    for (std::sregex_iterator it(usage.begin(), usage.end(), line), end; it != end; ++it) names.insert((*it)[2]);
    return names;
  }
  TempDir tmp;
  std::string home;
};

TEST_F(EntryTest, VersionAndBuildVersion) {
  auto r = Agent({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qz-es-query version 1.9.124\n");
  r = Agent({"--build-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("# Built [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} with .+ at "
                                                 "([0-9a-f]{40}|unknown)\n")))
      << r.out;
  // Asked for in the environment, the version is printed too.
  r = Agent({}, {"QZ_VERSION=true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qz-es-query version 1.9.124\n");
}

// SIGPIPE is ignored from the start: output to a reader that has gone does not kill the process.
TEST_F(EntryTest, BrokenOutputPipeDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {QZ_ES_QUERY_BIN, "-version", nullptr};
  std::vector<std::string> env = Env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
}

TEST_F(EntryTest, WithoutOptionsTheHostIdIsRequired) {
  auto r = Agent({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("host-id flag required.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(EntryTest, WithAHostIdTheTokenIsRequired) {
  auto r = Agent({"-host-id=42", "-dump-file=/dev/null"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("api-token flag required.\n"), std::string::npos) << r.err;
}

TEST_F(EntryTest, HelpLeavesHiddenOptionsOutAndHelpSecretListsAll) {
  auto help = Agent({"-help", "-api-token", kToken, "-proxy-uri=socks5://agent:pr0xy-pw@127.0.0.1:1080"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("pr0xy-pw"), std::string::npos) << "a proxy password is shown";
  EXPECT_EQ(help.out.rfind("qz-es-query is ", 0), 0u);
  auto listed = Listed(help.out);
  for (const auto& name : kHidden) EXPECT_EQ(listed.count(name), 0u) << name;
  for (const auto& name : kPublicSample) EXPECT_EQ(listed.count(name), 1u) << name;
  EXPECT_EQ(listed.size(), 94u - kHidden.size());
  EXPECT_EQ(listed.count("es-query-events"), 1u);  // the query metrics' switch is public
  EXPECT_NE(help.out.find("\"<sensitive>\""), std::string::npos);

  auto secret = Agent({"-help-secret", "-api-token=" + std::string(kToken)});
  ASSERT_EQ(secret.status, 0);
  listed = Listed(secret.out);
  EXPECT_EQ(listed.size(), 94u);  // 8 of the engine, 55 capture options, 31 query-metrics options
  for (const auto& name : kHidden) EXPECT_EQ(listed.count(name), 1u) << name;
  for (const auto* r : {&help, &secret}) {
    EXPECT_EQ(r->out.find(kToken), std::string::npos);
    EXPECT_EQ(r->err.find(kToken), std::string::npos);
  }
}

TEST_F(EntryTest, JsonUsageMarksEveryOptionsScope) {
  auto r = Agent({"-help-json"}, {std::string("QZ_API_TOKEN=") + kToken});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["name"], "qz-es-query");
  EXPECT_EQ(doc["version"], "1.9.124");
  EXPECT_TRUE(doc["synopsis"].is_string());
  EXPECT_EQ(doc["buildVersion"].get<std::string>().rfind("# Built ", 0), 0u);
  ASSERT_EQ(doc["options"].size(), 94u);
  std::string previous;
  for (const auto& o : doc["options"]) {
    std::string name = o["name"];
    EXPECT_LT(previous, name);  // lexical order
    previous = name;
    EXPECT_EQ(o["scope"], kHidden.count(name) ? "hidden" : "public") << name;
    EXPECT_TRUE(o["description"].is_string());
    EXPECT_TRUE(o["default"].is_string());
  }
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

TEST_F(EntryTest, LicenseTerms) {
  auto r = Agent({"-license"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qz-es-query usage terms\n", 0), 0u) << r.out;
}

TEST_F(EntryTest, CommandLineWinsOverEnvironmentFilesAndParameterStore) {
  FakeSsm store(nlohmann::json{{"access_key", "AKIDINTEGRATION"},
                               {"secret_key", "integration/secret+key"},
                               {"region", "us-west-2"},
                               {"parameters",
                                {{{"Name", "/qz/es/capture-device"}, {"Value", "store"}},
                                 {{"Name", "/qz/es/log-dir"}, {"Value", "/store/log"}},
                                 {{"Name", "/qz/es/run-dir"}, {"Value", "/store/run"}},
                                 {{"Name", "/qz/es/binding"}, {"Value", "127.0.0.1:9200"}}}}}
                    .dump());
  TempDir confDir;
  const std::string dir = confDir.path();
  WriteFile(dir + "/one.conf", R"({"capture-device": "file-one", "log-dir": "/one/log", "max-conn": 100})");
  WriteFile(dir + "/two.conf",
            R"({"capture-device": "file-two", "log-dir": "/two/log", "lock-dir": ")" + dir + R"(/lock"})");
  // The run ends at the capture-mode check, after the start-up steps that read these options.
  auto r = Agent(
      {"-capture-device=cmdline", "-log-level=6", "-host-id=7", "-api-token", kToken, "-fetch-config=false",
       "-log-type=stderr", "-capture-mode=fast"},
      {"QZ_CAPTURE_DEVICE=environment", "QZ_VLAN_ID=3", "QZ_CONFIG_FILE=" + dir + "/one.conf," + dir + "/two.conf",
       "QZ_PARAMETER_STORE_PREFIX=/qz/es", "AWS_REGION=us-west-2", "AWS_ACCESS_KEY_ID=AKIDINTEGRATION",
       "AWS_SECRET_ACCESS_KEY=integration/secret+key", "AWS_ENDPOINT_URL_SSM=" + store.url()});
  EXPECT_EQ(r.status, 1);
  const std::string expected[] = {
      "option capture-device=\"cmdline\" source=cmdline", "option vlan-id=\"3\" source=environ",
      "option log-dir=\"/one/log\" source=cfgfile",       "option lock-dir=\"" + dir + "/lock\" source=cfgfile",
      "option max-conn=\"100\" source=cfgfile",           "option run-dir=\"/store/run\" source=awsps",
      "option binding=\"127.0.0.1:9200\" source=awsps",   "option api-token=<sensitive> source=cmdline",
  };
  for (const std::string& line : expected) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  EXPECT_EQ(r.err.find("integration/secret+key"), std::string::npos);
  EXPECT_NE(r.err.find("Unknown capture mode"), std::string::npos) << r.err;
}

TEST_F(EntryTest, BadInputEndsWithStatusOne) {
  TempDir confDir;
  const std::string dir = confDir.path();
  WriteFile(dir + "/bad.conf", R"({"max-conn": 1000000})");
  WriteFile(dir + "/broken.conf", R"({"max-conn": )");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"-no-such-option"}, {}, "flag provided but not defined: -no-such-option"},
      {{"-max-conn=abc"}, {}, "invalid value \"abc\" for flag -max-conn: parse error"},
      {{"-robust-timeout", "5"}, {}, "invalid value \"5\" for flag -robust-timeout: parse error"},
      {{"-support-ipv6=maybe"}, {}, "value not allowed"},
      {{"-dry-run=maybe"}, {}, "invalid boolean value \"maybe\" for -dry-run"},
      {{"-host-id"}, {}, "flag needs an argument: -host-id"},
      {{"-config-file=" + dir + "/bad.conf"}, {}, dir + "/bad.conf: invalid value \"1e+06\" for flag -max-conn"},
      {{}, {"QZ_CONFIG_FILE=" + dir + "/broken.conf"}, dir + "/broken.conf: line 1, column 14: syntax error"},
      {{"-config-file=" + dir + "/absent.conf"}, {}, "open " + dir + "/absent.conf: no such file or directory"},
      {{"-parameter-store-prefix=/x"}, {}, "MissingRegion: could not find region configuration"},
  };
  for (const auto& c : cases) {
    auto r = Agent(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Bad environment values are ignored: the run reaches the host-id check.
  auto r = Agent({}, {"QZ_MAX_CONN=abc", "QZ_NO_SUCH=1"});
  EXPECT_NE(r.err.find("host-id flag required."), std::string::npos) << r.err;
}

// Every numeric option has a range; a value outside it, from any source, stops the start-up with
// the option, the value, where it came from and the range, before anything is started.
TEST_F(EntryTest, NumericOptionsOutOfRangeEndWithStatusOne) {
  FakeSsm store(nlohmann::json{{"access_key", "AKIDINTEGRATION"},
                               {"secret_key", "integration/secret+key"},
                               {"region", "us-west-2"},
                               {"parameters", {{{"Name", "/qz/es/max-conn"}, {"Value", "4000000000"}}}}}
                    .dump());
  const std::vector<std::string> storeEnv = {
      "QZ_PARAMETER_STORE_PREFIX=/qz/es", "AWS_REGION=us-west-2", "AWS_ACCESS_KEY_ID=AKIDINTEGRATION",
      "AWS_SECRET_ACCESS_KEY=integration/secret+key", "AWS_ENDPOINT_URL_SSM=" + store.url()};
  TempDir confDir;
  const std::string dir = confDir.path();
  WriteFile(dir + "/snaplen.conf", R"({"capture-snaplen": "10"})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"-max-conn=0"}, {}, "invalid value \"0\" for flag -max-conn (set by cmdline): must be from 1 to 1000000"},
      {{"-max-conn=-1"}, {}, "invalid value \"-1\" for flag -max-conn (set by cmdline): must be from 1 to 1000000"},
      {{"-max-conn=100000000"}, {}, "invalid value \"100000000\" for flag -max-conn (set by cmdline)"},
      {{}, {"QZ_MAX_CONN=0"}, "invalid value \"0\" for flag -max-conn (set by environ)"},
      {{}, storeEnv, "invalid value \"4000000000\" for flag -max-conn (set by awsps): must be from 1 to 1000000"},
      {{"-config-file=" + dir + "/snaplen.conf"},
       {},
       "invalid value \"10\" for flag -capture-snaplen (set by cfgfile): must be from 64 to 262144"},
      {{"-capture-buflen=0"}, {}, "for flag -capture-buflen (set by cmdline): must be from 65536 to 1073741824"},
      {{"-capture-timeout=-5"}, {}, "for flag -capture-timeout (set by cmdline): must be from 0 to 60000"},
      {{"-capture-subsampling=9"}, {}, "for flag -capture-subsampling (set by cmdline): must be from 0 to 8"},
      {{"-vlan-level=-1"}, {}, "for flag -vlan-level (set by cmdline): must be from 0 to 8"},
      {{"-vlan-id=4096"}, {}, "for flag -vlan-id (set by cmdline): must be from 0 to 4095"},
      {{"-query-obfuscation=3"}, {}, "for flag -query-obfuscation (set by cmdline): must be from 0 to 2"},
      {{"-log-level=9"}, {}, "for flag -log-level (set by cmdline): must be from 0 to 7"},
      {{"-log-max-size=-1"}, {}, "for flag -log-max-size (set by cmdline)"},
      {{"-log-max-backups=-1"}, {}, "for flag -log-max-backups (set by cmdline)"},
      {{"-stream-length-limit=-1"}, {}, "for flag -stream-length-limit (set by cmdline): must be from 0 to 100000"},
      {{"-num-procs=0"}, {}, "for flag -num-procs (set by cmdline): must be from 1 to 1024"},
      {{"-digest-queue-size=0"}, {}, "for flag -digest-queue-size (set by cmdline)"},
      {{"-max-query-slots=0"}, {}, "for flag -max-query-slots (set by cmdline)"},
      {{"-max-query-families=0"}, {}, "for flag -max-query-families (set by cmdline): must be from 1 to 1000000"},
      {{"-max-digest-length=-2"}, {}, "for flag -max-digest-length (set by cmdline): must be from -1 to 65000"},
      {{"-max-tag-slots=2000000"}, {}, "for flag -max-tag-slots (set by cmdline): must be from 1 to 1048588"},
      {{"-max-sample-slots=-1"}, {}, "for flag -max-sample-slots (set by cmdline)"},
      {{"-max-sample-length=70000"}, {}, "for flag -max-sample-length (set by cmdline): must be from -1 to 63488"},
      {{"-query-log-buffer-size=-1"}, {}, "for flag -query-log-buffer-size (set by cmdline)"},
      {{"-robust-rate=NaN"}, {}, "invalid value \"NaN\" for flag -robust-rate (set by cmdline)"},
      {{"-robust-rate=-1"}, {}, "for flag -robust-rate (set by cmdline): must be from 0 to 1000000"},
      {{"-robust-timeout=-1s"}, {}, "for flag -robust-timeout (set by cmdline): must be from 0s to 24h0m0s"},
      {{"-max-avg-digest-rate=+Inf"}, {}, "for flag -max-avg-digest-rate (set by cmdline)"},
      {{"-sample-interval=-1"}, {}, "for flag -sample-interval (set by cmdline)"},
      {{"-sample-min-family-time=1e9"}, {}, "for flag -sample-min-family-time (set by cmdline)"},
      {{"-sample-rate-limit=-1"}, {}, "for flag -sample-rate-limit (set by cmdline)"},
      {{"-tag-with-conn-id-level=256"}, {}, "for flag -tag-with-conn-id-level (set by cmdline)"},
      {{"-sample-batch-size=-1"}, {}, "for flag -sample-batch-size (set by cmdline)"},
      {{"-max-cardinality-slots=-1"}, {}, "for flag -max-cardinality-slots (set by cmdline)"},
      {{"-query-tags-period=-1"}, {}, "for flag -query-tags-period (set by cmdline)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-host-id=7", "-api-token", kToken, "-log-type=stderr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Agent(args, c.env);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Stopped at the check, before the start-up goes on to the API.
    EXPECT_EQ(r.err.find("failed to get config from the API"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
  }
  // The edges of the ranges are accepted: the run goes on to the checks that follow.
  auto r = Agent({"-max-conn=1000000", "-capture-snaplen=64", "-vlan-id=4095", "-log-level=7", "-max-digest-length=-1",
                  "-capture-subsampling=8", "-num-procs=1", "-robust-timeout=24h"});
  EXPECT_NE(r.err.find("host-id flag required."), std::string::npos) << r.err;
}

}  // namespace
