#pragma once
// Where an AWS client finds its region, credentials and endpoint, following the AWS SDKs' default
// chains:
// - region: AWS_REGION, AWS_DEFAULT_REGION, then "region" of the profile in the shared config
//   file (AWS_CONFIG_FILE or ~/.aws/config; profile AWS_PROFILE, else "default");
// - credentials: the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN),
//   the profile in the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials)
//   or in the shared config file, the container credentials endpoint
//   (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN
//   or _TOKEN_FILE), then the instance metadata service (IMDSv2 with a session token;
//   AWS_EC2_METADATA_SERVICE_ENDPOINT, AWS_EC2_METADATA_DISABLED);
// - endpoint: AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, else the service's regional address.
#include <map>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::config {

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

runtime::Result<std::string> ResolveAwsRegion();
runtime::Result<AwsCredentials> ResolveAwsCredentials();
// `service` in lower case ("ssm"); the variable AWS_ENDPOINT_URL_SSM is its upper-case form.
std::string ResolveAwsEndpoint(const std::string& service, const std::string& region);

// An INI file of the shared config kind: section name -> key -> value. Missing file: empty map.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ReadIniFile(const std::string& path);
// The same for the file's content: "[section]" lines, "key = value" lines inside a section;
// comments (# or ;), indented sub-settings and anything else are skipped.
IniFile ParseIniText(std::string_view text);

// Credentials in the JSON answer of the container or instance credential endpoints
// ({"AccessKeyId", "SecretAccessKey", "Token", "Code"}); `what` names the source in errors.
runtime::Result<AwsCredentials> DecodeAwsCredentials(const std::string& body, const std::string& what);

}  // namespace qz::config
