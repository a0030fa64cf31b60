#include "config/ssm_client.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/aws_chain.h"
#include "config/http_request.h"

namespace qz::config {

using runtime::Error;
using runtime::Result;

namespace {

constexpr int kAttempts = 3;

// "com.amazonaws.ssm#AccessDeniedException" -> "AccessDeniedException"
std::string ErrorCode(std::string type) {
  if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  if (auto colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  return type;
}

bool Retryable(long status, const std::string& code) {
  return status >= 500 || status == 429 || code == "ThrottlingException" || code == "ThrottledException" ||
         code == "RequestLimitExceeded";
}

class SsmClient : public ParameterStore {
 public:
  SsmClient(std::string region, std::string endpoint) : region_(std::move(region)), endpoint_(std::move(endpoint)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  Result<ParametersPage> GetParametersByPath(const std::string& path, const std::string& nextToken) override {
    if (!credentials_) {
      auto c = ResolveAwsCredentials();
      if (!c) return c.error();
      credentials_ = *c;
    }
    nlohmann::json body = {{"Path", path}, {"WithDecryption", true}, {"Recursive", false}};
    if (!nextToken.empty()) body["NextToken"] = nextToken;

    HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + "/";
    req.body = body.dump();
    req.headers = {"Content-Type: application/x-amz-json-1.1", "X-Amz-Target: AmazonSSM.GetParametersByPath"};
    if (!credentials_->sessionToken.empty())
      req.headers.push_back("X-Amz-Security-Token: " + credentials_->sessionToken);
    req.awsSigV4 = "aws:amz:" + region_ + ":ssm";
    req.user = credentials_->accessKeyId;
    req.password = credentials_->secretAccessKey;

    Error last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 << attempt));
      auto res = Perform(req);
      if (!res) {
        last = Error("ssm GetParametersByPath: " + res.error().text());
        continue;
      }
      if (res->status == 200) return DecodeParametersPage(res->body);
      auto requestId = res->headers.find("x-amzn-requestid");
      SsmFailure failure =
          DecodeSsmError(res->status, res->body, requestId == res->headers.end() ? "" : requestId->second);
      last = failure.error;
      if (!Retryable(res->status, failure.code)) break;
    }
    return last;
  }

 private:
  std::string region_, endpoint_;
  std::optional<AwsCredentials> credentials_;
};

}  // namespace

Result<ParametersPage> DecodeParametersPage(const std::string& body) {
  if (body.empty()) return Error("unexpected EOF");
  try {
    auto doc = nlohmann::json::parse(body);
    ParametersPage page;
    if (!doc.is_object()) return Error("ssm GetParametersByPath: the answer is not a JSON object");
    if (doc.contains("NextToken") && doc["NextToken"].is_string()) page.NextToken = doc["NextToken"].get<std::string>();
    if (doc.contains("Parameters") && doc["Parameters"].is_array()) {
      for (const auto& p : doc["Parameters"]) {
        if (!p.is_object()) {
          page.Parameters.emplace_back(std::nullopt);
          continue;
        }
        Parameter param;
        if (p.contains("Name") && p["Name"].is_string()) param.Name = p["Name"].get<std::string>();
        if (p.contains("Value") && p["Value"].is_string()) param.Value = p["Value"].get<std::string>();
        page.Parameters.emplace_back(std::move(param));
      }
    }
    return page;
  } catch (const std::exception&) {
    return Error("ssm GetParametersByPath: the answer is not valid JSON");
  }
}

SsmFailure DecodeSsmError(long status, const std::string& body, const std::string& requestId) {
  std::string code, message;
  try {
    auto doc = nlohmann::json::parse(body);
    if (doc.is_object()) {
      if (auto t = doc.find("__type"); t != doc.end() && t->is_string()) code = ErrorCode(t->get<std::string>());
      for (const char* key : {"message", "Message"}) {
        if (auto m = doc.find(key); m != doc.end() && m->is_string()) {
          message = m->get<std::string>();
          break;
        }
      }
    }
  } catch (const std::exception&) {
  }
  if (code.empty()) code = "HTTP" + std::to_string(status);
  Error err("ssm GetParametersByPath: " + code + ": " + message + " (status code: " + std::to_string(status) +
            (requestId.empty() ? "" : ", request id: " + requestId) + ")");
  return SsmFailure{std::move(code), std::move(err)};
}

Result<std::unique_ptr<ParameterStore>> NewSsmClient() {
  auto region = ResolveAwsRegion();
  if (!region) return region.error();
  std::unique_ptr<ParameterStore> client = std::make_unique<SsmClient>(*region, ResolveAwsEndpoint("ssm", *region));
  return client;
}

}  // namespace qz::config
