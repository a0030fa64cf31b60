// The API client against the fake API: every operation over the three routes (direct, HTTP proxy,
// SOCKS5 proxy), the records' JSON forms, dry-run, status and redirect errors, unexpected and bad
// answers, the traffic counters, and the token kept out of logs and errors.
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "log/log.h"
#include "net/net_setup.h"
#include "support/output_capture.h"
#include "support/routes_suite.h"

namespace qz::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "tok-3f9a0c5e1d2b4a6c8e0f";
constexpr uint64_t kHost = 4242;

class ClientTest : public testing::RoutesSuite {
 protected:
  static void TearDownTestSuite() {
    RoutesSuite::TearDownTestSuite();
    SetBaseURL(DefaultBaseURL());
  }
  void SetUp() override {
    useRoute("");
    api_->Take();
  }
  void useRoute(const std::string& proxyURI) {
    net::TransportSettings s;
    s.trustedRoots = api_->caPem();
    ASSERT_FALSE(net::NetSetup(proxyURI, false, false, s));
    SetBaseURL(api_->url());
  }

  // The one request the fake API saw since the last look.
  static json onlyRequest() {
    auto reqs = api_->Take();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? json() : reqs[0];
  }
};

TEST(Records, JsonForms) {
  AgentFeature plain{"capture", "Packet capture", "OK", "info", "", {}, 7};
  AgentFeature withAttrs = plain;
  withAttrs.Attributes = {{"z", "1"}, {"a", "2"}};
  Event minimal;
  minimal.Digest = 18446744073709551615ull;
  minimal.Duration = 60;
  minimal.Score = 0.25;
  Event full = minimal;
  full.Category = "c";
  full.Action = "restart";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;
  QuerySample sample;
  sample.Query = 9;
  sample.Text = std::string("sel\xff", 4);
  sample.Internal = {{"k", "v"}};
  QuerySample rich = sample;
  rich.SampleError = "e";
  rich.SampleWarnings = 2;
  rich.Plan = Json::parse(R"({"op":"scan"})");
  rich.FailedRules = {{"r1", ""}, {"r2", "too slow"}};
  rich.ExplainError = ExplainError{5, "E5", "no plan"};
  rich.ConnectionId = "c1";
  rich.TextEmptyReason = "why";
  ConfigData cfg;
  cfg.Elems["a"] = ConfigElem{std::nullopt, "", false};
  cfg.Elems["b"] = ConfigElem{"x", "flag", true};

  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {AgentStatus{12, "1.9", 100, "abc", 200, {{"SendLoop", "OK", "", 5}}},
       R"({"pid":12,"version":"1.9","started":100,"sha":"abc","ts":200,"tasks":[{"name":"SendLoop","status":"OK","event":"","ts":5}]})"},
      {plain, R"({"name":"capture","description":"Packet capture","state":"OK","severity":"info","extra":"","ts":7})"},
      {withAttrs,
       R"({"name":"capture","description":"Packet capture","state":"OK","severity":"info","extra":"","attributes":{"a":"2","z":"1"},"ts":7})"},
      {minimal,
       R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":60,"level":"","score":0.25,"digest":"18446744073709551615","message":"","meta":""})"},
      {full,
       R"({"start":0,"uuid":"","host":0,"type":"","category":"c","group":"","metric":"","duration":60,"level":"","score":0.25,"digest":"18446744073709551615","message":"","meta":"","action":"restart","alert":3,"internal":true,"resolved":true})"},
      {Query{77, 5, "es", "GET /_search", {{"app", {"a", "b"}}}},
       R"({"id":"77","created":5,"type":"es","digest":"GET /_search","tags":{"app":["a","b"]}})"},
      {cfg, R"({"Elems":{"a":{"value":null},"b":{"value":"x","source":"flag","sensitive":true}}})"},
      {sample,
       R"({"query":"9","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"c2Vs/w==","truncated":false,"FailedRules":[]})"},
      {rich,
       R"({"query":"9","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"c2Vs/w==","truncated":false,"sampleerror":"e","samplewarnings":2,"plan":{"op":"scan"},"FailedRules":[{"id":"r1"},{"id":"r2","message":"too slow"}],"explainError":{"code":5,"codeStr":"E5","message":"no plan"},"connectionId":"c1","textEmptyReason":"why"})"},
      {Json(std::string("bad \xc3 utf8")), "\"bad \xef\xbf\xbd utf8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.want);
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("abc"), "YWJj");
}

TEST_F(ClientTest, EveryOperationOverEveryRoute) {
  struct Route {
    std::string name, uri, clientHost;
  } routes[] = {
      {"direct", "", "127.0.0.1"},
      {"http proxy", httpURI(), testing::kHttpProxyOutAddress},
      {"socks5 proxy", socksURI(), testing::kSocksOutAddress},
  };
  auto client = NewClient(kToken);
  const std::string base = "/v2/hosts/4242/agents/qz-es-query";
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    useRoute(route.uri);

    struct Op {
      std::string name;
      std::function<runtime::Error()> call;
      std::string method, path, body;
    } ops[] = {
        {"CheckIn",
         [&] {
           return client->Agents
               .CheckIn(kHost, "qz-es-query", 31, "1.9.124", 1000, "f00d", 1060, {{"Pcap", "OK", "ev", 1059}})
               .err;
         },
         "POST", base + "/checkin",
         R"({"pid":31,"version":"1.9.124","started":1000,"sha":"f00d","ts":1060,"tasks":[{"name":"Pcap","status":"OK","event":"ev","ts":1059}]})"},
        {"PublishFeatures",
         [&] {
           return client->Agents.PublishFeatures(kHost, "qz-es-query", {{"f", "d", "OK", "info", "x", {}, 9}}).err;
         },
         "POST", base + "/features",
         R"([{"name":"f","description":"d","state":"OK","severity":"info","extra":"x","ts":9}])"},
        {"GetConfig",
         [&] {
           api_->Answer({{"body", R"({"max-conn":"100","dry-run":null})"}});
           auto r = client->Agents.GetConfig(kHost, "qz-es-query");
           EXPECT_EQ(r.config, (std::map<std::string, std::string>{{"max-conn", "100"}}));
           return r.err;
         },
         "GET", base + "/config", "{}"},
        {"ReportConfig",
         [&] {
           api_->Answer({{"body", "{}"}});
           return client->Agents
               .ReportConfig(kHost, "qz-es-query",
                             {{"secret-key", {"k1", "env", true}},
                              {"secret-empty", {"", "", false}},
                              {"api-token", {"t", "flag", true}}})
               .err;
         },
         "PUT", base + "/config/current?version=1",
         R"({"Elems":{"api-token":{"value":"t","source":"flag","sensitive":true},"secret-empty":{"value":""},"secret-key":{"value":"secret","source":"env","sensitive":true}}})"},
        {"SendProfile", [&] { return client->Agents.SendProfile(kHost, "qz-es-query", "heap", "\x01\x02prof").err; },
         "POST", base + "/profiles/heap", R"("AQJwcm9m")"},
        {"Events.Create",
         [&] {
           Event e;
           e.Start = 5;
           e.UUID = "u";
           e.Host = kHost;
           e.Type = "No TCP Captured";
           e.Level = "info";
           e.Message = "m";
           return client->Events.Create(e).err;
         },
         "POST", "/v2/events",
         R"({"start":5,"uuid":"u","host":4242,"type":"No TCP Captured","group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0","message":"m","meta":""})"},
        {"Queries.BulkCreate",
         [&] {
           return client->Queries.BulkCreate({{1, 2, "es", "d1", {}}, {3, 4, "es", "d2", {{"t", {"v"}}}}}).err;
         },
         "PUT", "/v2/queries",
         R"([{"id":"1","created":2,"type":"es","digest":"d1","tags":{}},{"id":"3","created":4,"type":"es","digest":"d2","tags":{"t":["v"]}}])"},
    };
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name);
      auto err = op.call();
      EXPECT_FALSE(err) << err.text();
      json req = onlyRequest();
      EXPECT_EQ(req["method"], op.method);
      EXPECT_EQ(req["path"], op.path);
      EXPECT_EQ(req["body"], op.body);
      EXPECT_EQ(req["client_host"], route.clientHost);
      const json& h = req["headers"];
      EXPECT_EQ(h["Authorization"], "Bearer " + kToken);
      EXPECT_EQ(h["Accept"], "application/json");
      EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
      EXPECT_EQ(h["Pragma"], "no-cache");
      EXPECT_EQ(h["User-Agent"], "lumenor-go-api-client/v0.2.4");
      EXPECT_EQ(h["Content-Type"], "application/json");
      EXPECT_EQ(h["Content-Encoding"], "gzip");
      EXPECT_EQ(h["Content-Length"], std::to_string(req["raw_length"].get<int>()));
    }
  }
}

TEST_F(ClientTest, DryRunMutesWritesOnly) {
  auto client = NewClient(kToken);
  client->SetReadOnly(true);
  auto r = client->Agents.CheckIn(kHost, "qz-es-query", 1, "v", 0, "", 0, {});
  EXPECT_FALSE(r.err);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_TRUE(api_->Take().empty());
  EXPECT_EQ(client->GetStats().RequestCount, 0u);

  api_->Answer({{"body", R"({"a":"b"})"}});
  auto cfg = client->Agents.GetConfig(kHost, "qz-es-query");
  EXPECT_FALSE(cfg.err);
  EXPECT_EQ(onlyRequest()["method"], "GET");
}

TEST_F(ClientTest, ErrorStatusCountsTheCompressedBytes) {
  auto client = NewClient(kToken);
  Stats before = GetStats();
  api_->Answer({{"status", 404}, {"body", "no such host"}});
  auto r = client->Agents.CheckIn(kHost, "qz-es-query", 1, "v", 0, "", 0, {});
  json req = onlyRequest();
  const uint64_t n = req["raw_length"].get<uint64_t>();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(r.err.text(), "HTTP Status Code: 404 Not Found [sending " + std::to_string(n) + " bytes]");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 404);

  Stats mine = client->GetStats();
  EXPECT_EQ(mine.RequestCount, 1u);
  EXPECT_EQ(mine.BytesSent, n);
  EXPECT_EQ(mine.BytesSentBySegment, (std::map<std::string, uint64_t>{{"hosts", n}}));

  // The process-wide figures add up every client.
  auto other = NewClient(kToken);
  ASSERT_FALSE(other->Events.Create({}).err);
  const uint64_t m = onlyRequest()["raw_length"].get<uint64_t>();
  Stats after = GetStats();
  EXPECT_EQ(after.RequestCount, before.RequestCount + 2);
  EXPECT_EQ(after.BytesSent, before.BytesSent + n + m);
  EXPECT_EQ(after.BytesSentBySegment["hosts"], before.BytesSentBySegment["hosts"] + n);
  EXPECT_EQ(after.BytesSentBySegment["events"], before.BytesSentBySegment["events"] + m);
}

// Requests that get no usable answer count like answered ones: the request and its body bytes.
TEST_F(ClientTest, FailedRequestsAreCounted) {
  auto client = NewClient(kToken, 700ms);
  ASSERT_FALSE(client->Events.Create({}).err);
  const uint64_t n = onlyRequest()["raw_length"].get<uint64_t>();  // every empty event is this long
  struct Case {
    const char* name;
    json route;  // the fake API's answer to /v2/events; null: nothing listens
  } cases[] = {
      {"unavailable", {{"status", 503}}},
      {"garbage", {{"garbage", true}}},
      {"no answer", {{"hang", true}}},
      {"refused", nullptr},
  };
  qz::testing::OutputCapture stderrCapture;  // the transport logs the cancelled request
  for (const Case& c : cases) {
    Stats before = client->GetStats();
    if (c.route.is_null()) SetBaseURL("https://127.0.0.1:" + std::to_string(testing::FreePort()));
    else api_->Route("/v2/events", c.route);
    auto r = client->Events.Create({});
    api_->Route("/v2/events", nullptr);
    api_->Release();
    SetBaseURL(api_->url());
    EXPECT_TRUE(r.err) << c.name;
    Stats after = client->GetStats();
    EXPECT_EQ(after.RequestCount, before.RequestCount + 1) << c.name;
    EXPECT_EQ(after.BytesSentBySegment["events"], before.BytesSentBySegment["events"] + n) << c.name;
  }
  stderrCapture.Take();
  EXPECT_EQ(api_->Take().size(), 3u);
}

TEST_F(ClientTest, RedirectsAreRefused) {
  auto client = NewClient(kToken);
  api_->Answer({{"status", 302}, {"headers", {{"Location", api_->url() + "/elsewhere"}}}});
  auto r = client->Events.Create({});
  EXPECT_EQ(r.err.text(), "api-client does not follow HTTP redirects");
  EXPECT_EQ(api_->Take().size(), 1u);  // not followed
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedOnce) {
  auto client = NewClient(kToken);
  std::vector<std::string> lines;
  client->Log = [&](std::string_view l) { lines.emplace_back(l); };
  api_->Answer({{"body", std::string("ok\n\t\x7f") + std::string(297, 'y')}});
  auto r = client->Agents.CheckIn(kHost, "qz-es-query", 1, "v", 0, "", 0, {});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "POST /hosts/4242/agents/qz-es-query/checkin unexpected payload[302] \"ok..." +
                          std::string(45, 'y') + "\"");

  // The process log writes it at Warn level.
  client->Log = ProcessLog();
  api_->Answer({{"body", "thanks"}});
  qz::testing::OutputCapture stderrCapture;
  client->Events.Create({});
  std::string logged = stderrCapture.Take();
  EXPECT_NE(logged.find("[WARN] pid[" + std::to_string(getpid()) + "] POST /events unexpected payload[6] \"thanks\""),
            std::string::npos)
      << logged;
}

TEST_F(ClientTest, BadAnswers) {
  auto client = NewClient(kToken);
  struct Case {
    std::string name;
    json answer;
    std::string error;  // a prefix; empty: no error
  } cases[] = {
      {"not JSON", {{"body", "<html>oops</html>"}}, "decoding the answer: parse error at line 1, column 1"},
      {"not texts", {{"body", R"({"a":1})"}}, "decoding the answer: a number where a text belongs, at \"a\""},
      {"not an object", {{"body", "[]"}}, "decoding the answer: a array where an object of texts belongs"},
      {"too deep", {{"body", std::string(600, '[') + std::string(600, ']')}}, "decoding the answer: nested deeper"},
      {"empty", {{"body", ""}}, ""},
      {"huge", {{"body_size", 9 << 20}}, "decoding the answer: longer than 8388608 bytes"},
      {"truncated", {{"body", R"({"a":"b"})"}, {"truncate", true}}, "transfer closed with 100 bytes remaining"},
      {"error status wins", {{"status", 503}, {"body", "x"}}, "HTTP Status Code: 503 Service Unavailable [sending "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Answer(c.answer);
    auto r = client->Agents.GetConfig(kHost, "qz-es-query");
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_TRUE(r.config.empty());
    } else {
      EXPECT_TRUE(r.err.text().starts_with(c.error)) << r.err.text();
    }
  }
  // A cut-off answer that nobody reads does not fail the request.
  api_->Answer({{"body", "abc"}, {"truncate", true}});
  EXPECT_FALSE(client->Agents.CheckIn(kHost, "qz-es-query", 1, "v", 0, "", 0, {}).err);
}

TEST_F(ClientTest, SlowServerEndsAtTheTimeOut) {
  auto client = NewClient(kToken, 700ms);
  api_->Answer({{"delay", 3}});
  qz::testing::OutputCapture stderrCapture;
  auto r = client->Events.Create({});
  std::string logged = stderrCapture.Take();
  EXPECT_EQ(r.err.text(),
            "Post \"" + api_->url() +
                "/v2/events\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_NE(logged.find("Cancelling request with uri \"/v2/events\""), std::string::npos) << logged;
  EXPECT_FALSE(r.response);
}

TEST_F(ClientTest, ConcurrentRequestsShareTheClient) {
  auto client = NewClient(kToken);
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e;
        e.Message = std::to_string(t * 100 + i);
        if (client->Events.Create(e).err) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = api_->Take();
  EXPECT_EQ(reqs.size(), size_t(kThreads * kEach));
  std::set<std::string> messages;
  uint64_t bytes = 0;
  for (const auto& r : reqs) {
    messages.insert(json::parse(r["body"].get<std::string>())["message"].get<std::string>());
    bytes += r["raw_length"].get<uint64_t>();
  }
  EXPECT_EQ(messages.size(), size_t(kThreads * kEach));
  Stats s = client->GetStats();
  EXPECT_EQ(s.RequestCount, uint64_t(kThreads * kEach));
  EXPECT_EQ(s.BytesSentBySegment["events"], bytes);
}

TEST_F(ClientTest, TokenNeverReachesLogsOrErrors) {
  log::SetLevel(log::DEBUG);
  auto client = NewClient(kToken, 700ms);
  client->Log = ProcessLog();
  std::vector<std::string> errors;
  qz::testing::OutputCapture stderrCapture;
  // The server echoes the request's credentials in its answer.
  api_->Answer({{"body", "you sent Bearer " + kToken}});
  errors.push_back(client->Events.Create({}).err.text());
  api_->Answer({{"status", 401}, {"body", kToken}});
  errors.push_back(client->Events.Create({}).err.text());
  api_->Answer({{"delay", 3}});
  errors.push_back(client->Events.Create({}).err.text());
  api_->Answer({{"body", "{\"token\":" + json(kToken).dump() + ",\"x\":1}"}});
  errors.push_back(client->Agents.GetConfig(kHost, "a").err.text());
  SetBaseURL("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  errors.push_back(client->Events.Create({}).err.text());
  std::string logged = stderrCapture.Take();
  log::SetLevel(log::INFO);

  EXPECT_NE(logged.find("unexpected payload[40] \"you sent Bearer [REDACTED]\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("Dial(true, tcp, 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
  for (const auto& e : errors) EXPECT_EQ(e.find(kToken), std::string::npos) << e;
}

}  // namespace
}  // namespace qz::api
