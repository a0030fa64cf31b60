#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "support/files.h"

extern char** environ;

namespace qz::config {
namespace {

using qz::testing::TempDir;
using qz::testing::WriteFile;

// A small engine with the environment prefix QZT, so that the test's own environment stays out.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearEnv();
    dir = tmp.path();
    cfg.Name = "qz-test";
    cfg.Version = Version{"1.2.3"};
    cfg.Synopsis = "a test program";
    cfg.EnvPrefix = "QZT";
    cfg.ConfigFile = dir + "/missing-1.conf," + dir + "/missing-2.conf";
    cfg.BuildVersion = "# Built now";
    cfg.Init();
    cfg.Add(logType, "log-type", "Output type");
    cfg.Add(logDir, "log-dir", "Log directory");
    cfg.Add(runDir, "run-dir", "Run directory");
    cfg.Add(maxConn, "max-conn", "Track at most this many connections");
    cfg.Add(dryRun, "dry-run", "Mute writes");
    cfg.Add(token, "api-token", "The token");
    cfg.Add(list, "aggr-uri", "Aggregators");
    cfg.Add(preset, "preset", "A bundle");
    cfg.sensitive.insert("api-token");
    cfg.hidden.push_back("dry-run");
  }
  void TearDown() override { ClearEnv(); }
  static void ClearEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("QZT", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    WriteFile(path, content);
    return path;
  }

  TempDir tmp;
  std::string dir;
  Config cfg;
  std::string logType = "file", logDir = "/var/log", runDir = "/run", token;
  int64_t maxConn = 8000;
  bool dryRun = false;
  StringSlice list{{"a", "b"}};
  Bundle preset{{{"quiet", {"log-type=stderr", "dry-run"}}}};
};

TEST_F(ConfigTest, EachSourceFillsOnlyWhatEarlierSourcesLeftUnset) {
  std::string f1 = file("one.conf", R"({"log-type": "f1", "log-dir": "d1", "unknown-option": 5})");
  std::string f2 = file("two.conf", R"({"log-type": "f2", "log-dir": "d2", "run-dir": "r2"})");
  setenv("QZT_LOG_TYPE", "env", 1);
  setenv("QZT_MAX_CONN", "12", 1);
  setenv("QZT_CONFIG_FILE", (f1 + "," + f2).c_str(), 1);
  ASSERT_FALSE(cfg.Parse({"-log-type=cmd"}));
  EXPECT_EQ(logType, "cmd");
  EXPECT_EQ(maxConn, 12);
  EXPECT_EQ(logDir, "d1");  // the first file that names an option wins
  EXPECT_EQ(runDir, "r2");
  EXPECT_EQ(cfg.Source("log-type"), "args");
  EXPECT_EQ(cfg.Source("max-conn"), "environ");
  EXPECT_EQ(cfg.Source("config-file"), "environ");
  EXPECT_EQ(cfg.Source("log-dir"), "cfgfile");
  EXPECT_EQ(cfg.Source("run-dir"), "cfgfile");
  EXPECT_EQ(cfg.Source("dry-run"), "");
}

TEST_F(ConfigTest, TheProcessArgumentsCarryTheCmdlineLabel) {
  const char* argv[] = {"prog", "--log-dir", "/x", "-dry-run"};
  Config::SetProcessArguments(4, argv);
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(logDir, "/x");
  EXPECT_TRUE(dryRun);
  EXPECT_EQ(cfg.Source("log-dir"), "cmdline");
  EXPECT_EQ(cfg.Source("dry-run"), "cmdline");
  Config::SetProcessArguments(1, argv);
}

TEST_F(ConfigTest, NormalizeMapsPrefixedVariablesToOptionNames) {
  auto m = cfg.Normalize({"QZT_LOG_TYPE=stderr", "QZTX_LOG_DIR=x", "QZT_RUN_DIR", "QZT_Max_Conn=5=6", "PATH=/bin"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"log-type", "stderr"}, {"max-conn", "5=6"}}));
}

TEST_F(ConfigTest, BadEnvironmentValuesAndUnknownNamesAreIgnored) {
  setenv("QZT_MAX_CONN", "lots", 1);
  setenv("QZT_NO_SUCH_OPTION", "1", 1);
  setenv("QZT_Log_Type", "stderr", 1);
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(maxConn, 8000);
  EXPECT_EQ(logType, "stderr");
}

TEST_F(ConfigTest, ConfigurationFileCases) {
  struct Case {
    const char* name;
    std::string content;  // empty: the file does not exist
    std::vector<std::string> extraArgs;
    std::string error;  // "" for success; otherwise a part of the error text
    int64_t maxConn = 8000;
  } cases[] = {
      {"int-number", R"({"max-conn": 100000})", {}, "", 100000},
      {"int-as-text", R"({"max-conn": "1000000"})", {}, "", 1000000},
      {"million-becomes-1e+06",
       R"({"max-conn": 1000000})",
       {},
       "invalid value \"1e+06\" for flag -max-conn: parse error"},
      {"bad-value", R"({"max-conn": "many"})", {}, "invalid value \"many\" for flag -max-conn"},
      {"boolean-for-int", R"({"max-conn": true})", {}, "invalid value \"true\" for flag -max-conn"},
      {"array", R"({"max-conn": [1, 2]})", {}, "option max-conn: the value must be a string, a number, true or false"},
      {"null-member", R"({"log-dir": null})", {}, "option log-dir: the value must be"},
      {"bad-json", R"({"max-conn": )", {}, "line 1, column 14: syntax error while parsing value"},
      {"not-an-object", R"([1, 2])", {}, "the configuration is not a JSON object"},
      {"empty-file", "", {}, "open "},  // not created: named explicitly, so missing is an error
      {"missing-not-strict", "", {"-config-file-strict=false"}, "", 8000},
      {"unknown-member", R"({"nope": 1, "max-conn": 3})", {}, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config fresh;
    int64_t mc = 8000;
    std::string ld;
    fresh.EnvPrefix = "QZT";
    fresh.Init();
    fresh.Add(mc, "max-conn", "");
    fresh.Add(ld, "log-dir", "");
    std::string path = dir + "/" + c.name + ".conf";
    if (!c.content.empty()) WriteFile(path, c.content);
    std::vector<std::string> args = {"-config-file=" + path};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    auto err = fresh.Parse(args);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(mc, c.maxConn);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      if (!c.content.empty()) {
        EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
      }
    }
  }
}

// A broken file is reported by place and kind; the text around the error may be a token and is
// never quoted back.
TEST_F(ConfigTest, SyntaxErrorsSayWhereAndWhatButQuoteNothing) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"bare-word", "{\n  \"max-conn\": 3,\n  \"api-token\": s3cr3t-tok\n}\n",
       "line 3, column 16: syntax error while parsing value - invalid literal"},
      {"unclosed", "{\"api-token\": \"s3cr3t-tok",
       "line 1, column 26: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"control", "{\"api-token\": \"s3cr3t\ttok\"}",
       "line 1, column 22: syntax error while parsing value - invalid string: control character U+0009 (HT) "
       "must be escaped to \\u0009 or \\t"},
      {"huge-number", "{\"api-token\": 1e999999}", "a number is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(std::string(c.name) + ".conf", c.content);
    auto err = cfg.Parse({"-config-file=" + path});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), path + ": " + c.error);
    EXPECT_EQ(err.text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(err.text().find("999999"), std::string::npos);
  }
}

// Arguments after the first non-option are not read; the warning about them counts them and
// names the first only when it cannot be (part of) a sensitive option.
TEST_F(ConfigTest, IgnoredArgumentsNeverShowSensitiveOptions) {
  const std::string head = "ignoring ";
  const std::string tail = " from the first one that is not an option";
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"-dry-run", "-max-conn=3"}, ""},
      {{"-dry-run", "true", "-api-token=s3cr3t"}, head + "2 command-line arguments" + tail + ": \"true\""},
      {{"-dry-run", "true", "-api-token", "s3cr3t", "x"}, head + "4 command-line arguments" + tail + ": \"true\""},
      {{"stray"}, head + "1 command-line argument" + tail + ": \"stray\""},
      {{"--", "-api-token=s3cr3t"},
       head + "1 command-line argument" + tail + " (not shown: it belongs to a sensitive option)"},
      {{"--", "--api-token", "s3cr3t"},
       head + "2 command-line arguments" + tail + " (not shown: it belongs to a sensitive option)"},
      {{"-api-token=", "s3cr3t"},
       head + "1 command-line argument" + tail + " (not shown: it belongs to a sensitive option)"},
  };
  for (const auto& c : cases) {
    Config fresh;
    std::string tok;
    bool dry = false;
    int64_t mc = 0;
    fresh.EnvPrefix = "QZT";
    fresh.Init();
    fresh.Add(tok, "api-token", "");
    fresh.Add(dry, "dry-run", "");
    fresh.Add(mc, "max-conn", "");
    fresh.sensitive.insert("api-token");
    ASSERT_FALSE(fresh.Parse(c.args));
    std::string warning = fresh.IgnoredArguments();
    EXPECT_EQ(warning, c.warning) << ::testing::PrintToString(c.args);
    EXPECT_EQ(warning.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(ConfigTest, DefaultFilesMayBeAbsentAndNamedOnesMustExist) {
  ASSERT_FALSE(cfg.Parse({}));  // the default list names two missing files
  Config other;
  other.EnvPrefix = "QZT";
  other.Init();
  auto err = other.Parse({"-config-file=" + dir + "/nope.conf"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + dir + "/nope.conf: no such file or directory");
}

TEST_F(ConfigTest, ACommandLineFileListOverridesTheEnvironmentsEvenInThePrePass) {
  std::string good = file("good.conf", R"({"log-dir": "good"})");
  setenv("QZT_CONFIG_FILE", (dir + "/absent.conf").c_str(), 1);
  ASSERT_FALSE(cfg.Parse({"-config-file=" + good}));
  EXPECT_EQ(logDir, "good");
}

TEST_F(ConfigTest, BundlesSetTheirItemsBelowExplicitValuesOfTheSameSource) {
  ASSERT_FALSE(cfg.Parse({"-preset=quiet", "-dry-run=false"}));
  EXPECT_EQ(logType, "stderr");
  EXPECT_EQ(cfg.Source("log-type"), "args");
  EXPECT_FALSE(dryRun);  // the explicit value wins over the preset item
  EXPECT_EQ(cfg.Source("dry-run"), "args");
}

TEST_F(ConfigTest, EnvironmentBundleIsBelowEnvironmentValuesAndAboveFiles) {
  std::string f = file("b.conf", R"({"log-type": "file-value", "dry-run": false})");
  setenv("QZT_PRESET", "quiet", 1);
  setenv("QZT_CONFIG_FILE", f.c_str(), 1);
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(logType, "stderr");
  EXPECT_TRUE(dryRun);
  EXPECT_EQ(cfg.Source("dry-run"), "environ");
}

TEST_F(ConfigTest, LateValuesFillOnlyUnsetOptions) {
  ASSERT_FALSE(cfg.Parse({"-log-type=cmd"}));
  cfg.SetMultipleWithSource("api", {{"log-type", "api"}, {"log-dir", "/api"}, {"max-conn", "bad"}, {"nope", "1"}});
  EXPECT_EQ(logType, "cmd");
  EXPECT_EQ(logDir, "/api");
  EXPECT_EQ(maxConn, 8000);
  EXPECT_EQ(cfg.Source("log-dir"), "api");
  EXPECT_EQ(cfg.Source("max-conn"), "");
  cfg.SetMultipleWithSource("api", {{"preset", "quiet"}});
  EXPECT_TRUE(dryRun);
  EXPECT_EQ(cfg.Source("dry-run"), "api");
}

TEST_F(ConfigTest, CurrentConfigCoversEveryOptionAndHidesSecrets) {
  ASSERT_FALSE(cfg.Parse({"-api-token=s3cret", "-max-conn=9"}));
  auto current = cfg.CurrentConfig();
  EXPECT_EQ(current.size(), 16u);  // 8 built-in options and 8 of the test's
  EXPECT_EQ(current["max-conn"].Value, "9");
  EXPECT_EQ(current["max-conn"].Source, "args");
  EXPECT_EQ(current["dry-run"].Value, "false");
  EXPECT_TRUE(current["api-token"].Sensitive);
  EXPECT_EQ(current["api-token"].Value, "<sensitive>");
  EXPECT_EQ(*cfg.GetInt("max-conn"), 9);
  EXPECT_EQ(*cfg.GetString("aggr-uri"), "a,b");
  EXPECT_FALSE(*cfg.GetBool("dry-run"));
  EXPECT_EQ(cfg.GetInt("log-dir").error().text(), "option log-dir is not a signed integer");
  EXPECT_EQ(cfg.GetBool("nope").error().text(), "no such flag -nope");
}

TEST_F(ConfigTest, UsageTextLayout) {
  ASSERT_FALSE(cfg.Parse({"-api-token=s3cret", "-log-dir=/somewhere/else"}));
  std::string text = cfg.UsageText(false);
  EXPECT_EQ(text.rfind("qz-test is a test program\n\n", 0), 0u);
  auto pad = [](std::string s, size_t n) { return s + std::string(n - s.size(), ' '); };
  EXPECT_NE(text.find(pad("  -log-dir=\"/var/log\"", 30) + " Log directory\n"), std::string::npos) << text;
  // Too long for 30 characters: the description moves to the next line after 31 blanks.
  EXPECT_NE(text.find("  -config-file=\"" + cfg.Flags().Lookup("config-file")->defValue + "\"\n" +
                      std::string(31, ' ') + "Read configuration from this array of files\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  Flag                         Current value\n" + std::string(44, '-') + "\n"),
            std::string::npos);
  EXPECT_NE(text.find(pad("  -log-dir", 30) + " \"/somewhere/else\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(pad("  -api-token", 30) + " \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("-dry-run"), std::string::npos);  // hidden
  EXPECT_EQ(text.find("-build-version"), std::string::npos);
  EXPECT_EQ(text.find("  -h="), std::string::npos);
  std::string all = cfg.UsageText(true);
  EXPECT_NE(all.find(pad("  -dry-run=\"false\"", 30) + " Mute writes\n"), std::string::npos);
  EXPECT_NE(all.find("  -h=\"false\""), std::string::npos);
}

TEST_F(ConfigTest, UsageJson) {
  auto doc = nlohmann::ordered_json::parse(cfg.UsageJSONText(true, false));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ(doc["options"].size(), 16u);
  EXPECT_EQ(doc["options"][0].dump(),
            R"({"name":"aggr-uri","description":"Aggregators","default":"a,b","scope":"public"})");
  bool sawHidden = false;
  for (auto& o : doc["options"])
    if (o["name"] == "dry-run") sawHidden = o["scope"] == "hidden";
  EXPECT_TRUE(sawHidden);
  auto publicOnly = nlohmann::json::parse(cfg.UsageJSONText(false, false));
  EXPECT_EQ(publicOnly["options"].size(), 13u);
  EXPECT_FALSE(publicOnly["options"][0].contains("scope"));
  std::string indented = cfg.UsageJSONText(false, true);
  EXPECT_NE(indented.find("\n  \"version\": \"1.2.3\",\n"), std::string::npos);
  EXPECT_EQ(indented.back(), '\n');
}

TEST_F(ConfigTest, EnvironmentPrefixMustNotHoldEquals) {
  cfg.EnvPrefix = "Q=Z";
  EXPECT_EQ(cfg.Parse({}).text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ParseErrorsReturnTheParsersText) {
  EXPECT_EQ(cfg.Parse({"-nope"}).text(), "flag provided but not defined: -nope");
  EXPECT_FALSE(cfg.IsSet("nope"));
}

// A request for the version or the usage is answered on standard output and Parse reports it
// instead of ending the process; the usage comes once every source is read, with their values.
TEST_F(ConfigTest, VersionAndUsageRequestsAreAnsweredAndReported) {
  struct Case {
    std::vector<std::string> args;
    const char* versionEnv;  // QZT_VERSION, or nullptr
    std::string out;         // the start of what is printed
    std::string shows;       // a text the output holds further on ("" none)
  } cases[] = {
      {{"-version"}, nullptr, "qz-test version 1.2.3\n", ""},
      {{}, "true", "qz-test version 1.2.3\n", ""},  // through the pre-pass
      {{"-build-version"}, nullptr, "# Built now\n", ""},
      {{"-help"}, nullptr, "qz-test is a test program\n", "from-env"},
      {{"-log-dir=x"}, nullptr, "", ""},  // nothing asked: nothing answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "environment" : c.args[0]);
    ClearEnv();
    setenv("QZT_LOG_DIR", "from-env", 1);
    if (c.versionEnv) setenv("QZT_VERSION", c.versionEnv, 1);
    Config fresh;
    std::string ld;
    fresh.Name = "qz-test";
    fresh.Version = Version{"1.2.3"};
    fresh.Synopsis = "a test program";
    fresh.EnvPrefix = "QZT";
    fresh.BuildVersion = "# Built now";
    fresh.Init();
    fresh.Add(ld, "log-dir", "Log directory");
    ::testing::internal::CaptureStdout();
    Error err = fresh.Parse(c.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(fresh.Answered(), !c.out.empty());
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << out;
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    if (!c.shows.empty()) {
      EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace qz::config
