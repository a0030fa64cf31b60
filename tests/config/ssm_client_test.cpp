// The parameter store end to end: the configuration engine with its real client against a fake
// parameter store that checks every request's AWS signature with botocore.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/fake_ssm.h"
#include "support/files.h"

extern char** environ;

namespace qz::config {
namespace {

using qz::testing::FakeSsm;
using qz::testing::TempDir;
using qz::testing::WriteFile;

constexpr const char* kKey = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

nlohmann::json State() {
  return {{"access_key", kKey},
          {"secret_key", kSecret},
          {"region", "eu-west-3"},
          {"page_size", 2},
          {"parameters",
           {{{"Name", "/a/x"}, {"Value", "from-a"}},
            {{"Name", "/a/"}, {"Value", "exact-prefix"}},
            {{"Name", "/a/y"}, {"Value", "a-y"}},
            {{"Name", "/a/sub/z"}, {"Value", "too-deep"}},
            {{"Name", "/a/z"}, {"Value", "a-z"}},
            {{"Name", "/b/x"}, {"Value", "from-b"}},
            {{"Name", "/b/w"}, {"Value", "b-w"}}}}};
}

class ParameterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("AWS_", 0) == 0 || entry.rfind("QZT_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    home = tmp.path();
    setenv("HOME", home.c_str(), 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("AWS_REGION", "eu-west-3", 1);
  }

  void Start(const nlohmann::json& state) {
    server = std::make_unique<FakeSsm>(state.dump());
    setenv("AWS_ENDPOINT_URL_SSM", server->url().c_str(), 1);
  }

  // Parses with the parameter store at "/a,/b" and the given arguments.
  Error ParseWithStore(std::vector<std::string> args = {}) {
    cfg.EnvPrefix = "QZT";
    cfg.Init();
    for (auto* o : {&x, &y, &z, &w}) cfg.Add(*o, o == &x ? "x" : o == &y ? "y" : o == &z ? "z" : "w", "");
    args.insert(args.begin(), "-parameter-store-prefix=/a,/b");
    return cfg.Parse(args);
  }

  void UseEnvironmentKeys() {
    setenv("AWS_ACCESS_KEY_ID", kKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
  }

  TempDir tmp;
  std::string home;
  std::unique_ptr<FakeSsm> server;
  Config cfg;
  std::string x, y, z, w;
};

TEST_F(ParameterStoreTest, PagesAndPrefixesMergeWithTheEarlierWinning) {
  Start(State());
  UseEnvironmentKeys();
  auto err = ParseWithStore({"-z=cmd"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x, "from-a");  // /a/ comes before /b/
  EXPECT_EQ(y, "a-y");     // second page of /a/
  EXPECT_EQ(z, "cmd");     // the command line wins
  EXPECT_EQ(w, "b-w");
  EXPECT_EQ(cfg.Source("x"), "awsps");
  EXPECT_EQ(cfg.Source("w"), "awsps");
  EXPECT_EQ(cfg.Source("z"), "args");
}

TEST_F(ParameterStoreTest, SessionTokensAreSentAndSigned) {
  auto state = State();
  state["session_token"] = "FwoGZXIvYXdzEXAMPLETOKEN/+=";
  Start(state);
  UseEnvironmentKeys();
  setenv("AWS_SESSION_TOKEN", "FwoGZXIvYXdzEXAMPLETOKEN/+=", 1);
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(w, "b-w");
}

TEST_F(ParameterStoreTest, AWrongSignatureFails) {
  Start(State());
  setenv("AWS_ACCESS_KEY_ID", kKey, 1);
  setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
  auto err = ParseWithStore();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("InvalidSignatureException: signature mismatch (status code: 400"), std::string::npos)
      << err.text();
  EXPECT_EQ(err.text().find("not-the-secret"), std::string::npos);
}

TEST_F(ParameterStoreTest, ARepeatedPageTokenEndsThePaging) {
  auto state = State();
  state["repeat_token"] = true;
  state["page_size"] = 1;
  Start(state);
  UseEnvironmentKeys();
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x, "from-a");  // first page of /a/
  EXPECT_EQ(y, "");        // on the third page of /a/, never asked for
  EXPECT_EQ(w, "b-w");     // second page of /b/, whose answer repeats the token
}

TEST_F(ParameterStoreTest, SharedCredentialsFileWithProfile) {
  Start(State());
  std::string path = home + "/creds";
  WriteFile(path, std::string("[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n\n"
                              "[agent]\naws_access_key_id = ") +
                      kKey + "\naws_secret_access_key=" + kSecret + "\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", path.c_str(), 1);
  setenv("AWS_PROFILE", "agent", 1);
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x, "from-a");
}

TEST_F(ParameterStoreTest, RegionAndKeysFromTheSharedConfigFile) {
  Start(State());
  unsetenv("AWS_REGION");
  WriteFile(home + "/config", std::string("[profile other]\nregion = us-east-1\n[default]\nregion = eu-west-3\n"
                                          "aws_access_key_id = ") +
                                  kKey + "\naws_secret_access_key = " + kSecret + "\n");
  setenv("AWS_CONFIG_FILE", (home + "/config").c_str(), 1);
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x, "from-a");
}

TEST_F(ParameterStoreTest, ContainerCredentialsNeedTheirAuthorizationToken) {
  auto state = State();
  state["container_token"] = "Bearer container-secret";
  state["session_token"] = "container-session";
  Start(state);
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (server->url() + "/creds").c_str(), 1);
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-secret", 1);
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x, "from-a");

  Config again;
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong", 1);
  again.EnvPrefix = "QZT";
  err = again.Parse({"-parameter-store-prefix=/a"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("container credentials"), std::string::npos) << err.text();
}

TEST_F(ParameterStoreTest, ContainerCredentialsOverPlainHttpStayOnThisHost) {
  Start(State());
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://credentials.example.com/creds", 1);
  auto err = ParseWithStore();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("must use https"), std::string::npos) << err.text();
}

TEST_F(ParameterStoreTest, InstanceMetadataWithASessionToken) {
  auto state = State();
  state["imds"] = true;
  state["session_token"] = "instance-session";
  Start(state);
  unsetenv("AWS_EC2_METADATA_DISABLED");
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", server->url().c_str(), 1);
  auto err = ParseWithStore();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(w, "b-w");
}

TEST_F(ParameterStoreTest, NoCredentialsAndNoRegionAreErrors) {
  Start(State());
  auto err = ParseWithStore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("NoCredentialProviders: no valid providers in chain", 0), 0u) << err.text();

  Config noRegion;
  unsetenv("AWS_REGION");
  noRegion.EnvPrefix = "QZT";
  EXPECT_EQ(noRegion.Parse({"-parameter-store-prefix=/a"}).text(),
            "MissingRegion: could not find region configuration");
}

TEST_F(ParameterStoreTest, UnreachableStoreIsAnError) {
  UseEnvironmentKeys();
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  Config c;
  c.EnvPrefix = "QZT";
  auto err = c.Parse({"-parameter-store-prefix=/a"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("ssm GetParametersByPath: POST http://127.0.0.1:1/", 0), 0u) << err.text();
}

}  // namespace
}  // namespace qz::config
