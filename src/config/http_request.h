#pragma once
// A small blocking HTTP(S) request over libcurl, for the parameter-store client and the AWS
// credential endpoints. Responses are capped in size; nothing here logs headers or bodies.
#include <map>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace qz::config {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // AWS Signature Version 4 ("aws:amz:REGION:SERVICE") with these credentials, or none.
  std::string awsSigV4;
  std::string user, password;
  long connectTimeoutMs = 5000;
  long timeoutMs = 30000;
  bool noProxy = false;  // link-local credential endpoints are never reached through a proxy
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Transport failures are errors; any HTTP status is a response.
runtime::Result<HttpResponse> Perform(const HttpRequest& request);

}  // namespace qz::config
