#include "config/aws_chain.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "config/http_request.h"
#include "runtime/strings.h"

namespace qz::config {

using runtime::Error;
using runtime::Result;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// `s` without its leading and trailing white space, as a string of its own.
std::string Trim(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

std::string ExpandHome(const std::string& path) {
  if (path.size() >= 1 && path[0] == '~' && (path.size() == 1 || path[1] == '/')) return HomeDir() + path.substr(1);
  return path;
}

std::string ConfigFilePath() {
  std::string p = Env("AWS_CONFIG_FILE");
  return p.empty() ? HomeDir() + "/.aws/config" : ExpandHome(p);
}

std::string CredentialsFilePath() {
  std::string p = Env("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? HomeDir() + "/.aws/credentials" : ExpandHome(p);
}

std::string ProfileName() {
  std::string p = Env("AWS_PROFILE");
  if (p.empty()) p = Env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

// The profile's section in the shared config file: "[default]" or "[profile NAME]".
const std::map<std::string, std::string>* ConfigProfile(const IniFile& ini, const std::string& profile) {
  auto it = ini.find("profile " + profile);
  if (it == ini.end()) it = ini.find(profile);
  return it == ini.end() ? nullptr : &it->second;
}

std::string Get(const std::map<std::string, std::string>* section, const std::string& key) {
  if (!section) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// http:// full URIs must stay on this host or on the container agents' fixed addresses, so that
// the authorization token is never sent across a network in the clear.
bool AllowedPlainHttpHost(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  start += 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23")
    return true;
  return host.compare(0, 4, "127.") == 0;
}

Result<AwsCredentials> ContainerCredentials() {
  std::string url;
  if (std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = "http://169.254.170.2" + rel;
  } else {
    url = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    bool https = url.compare(0, 8, "https://") == 0;
    bool http = url.compare(0, 7, "http://") == 0;
    if (!https && !(http && AllowedPlainHttpHost(url)))
      return Error(
          "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or http to a "
          "loopback or container-agent address");
  }
  HttpRequest req;
  req.url = url;
  req.noProxy = true;
  req.connectTimeoutMs = 2000;
  req.timeoutMs = 5000;
  std::string token;
  if (std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file);
    if (!in) return Error("container credentials: cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    token = Trim(ss.str());
  } else {
    token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (HasLineBreak(token)) return Error("container credentials: the authorization token holds a line break");
  if (!token.empty()) req.headers.push_back("Authorization: " + token);
  auto res = Perform(req);
  if (!res) return Error("container credentials: " + res.error().text());
  if (res->status != 200)
    return Error("container credentials: " + url + " answered with status " + std::to_string(res->status));
  return DecodeAwsCredentials(res->body, "container credentials");
}

Result<AwsCredentials> InstanceCredentials() {
  std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto request = [&](std::string method, std::string path, std::vector<std::string> headers) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.headers = std::move(headers);
    req.noProxy = true;
    req.connectTimeoutMs = 1000;
    req.timeoutMs = 2000;
    return Perform(req);
  };
  auto tokenRes = request("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 21600"});
  if (!tokenRes) return Error("instance metadata: " + tokenRes.error().text());
  if (tokenRes->status != 200)
    return Error("instance metadata: session token request answered with status " + std::to_string(tokenRes->status));
  std::string token = Trim(tokenRes->body);
  if (token.empty() || HasLineBreak(token)) return Error("instance metadata: unusable session token");
  std::string auth = "X-aws-ec2-metadata-token: " + token;
  auto roles = request("GET", "/latest/meta-data/iam/security-credentials/", {auth});
  if (!roles) return Error("instance metadata: " + roles.error().text());
  if (roles->status != 200)
    return Error("instance metadata: no instance role (status " + std::to_string(roles->status) + ")");
  std::string role = Trim(roles->body.substr(0, roles->body.find('\n')));
  if (role.empty() || role.find_first_of("/?#% ") != std::string::npos)
    return Error("instance metadata: no usable instance role");
  auto creds = request("GET", "/latest/meta-data/iam/security-credentials/" + role, {auth});
  if (!creds) return Error("instance metadata: " + creds.error().text());
  if (creds->status != 200)
    return Error("instance metadata: credentials request answered with status " + std::to_string(creds->status));
  return DecodeAwsCredentials(creds->body, "instance metadata");
}

// Profile settings this client does not follow; naming them beats silently using other
// credentials.
const char* UnsupportedProfileKey(const std::map<std::string, std::string>* section) {
  for (const char* key : {"role_arn", "credential_process", "sso_start_url", "sso_session", "web_identity_token_file"})
    if (!Get(section, key).empty()) return key;
  return nullptr;
}

}  // namespace

Result<AwsCredentials> DecodeAwsCredentials(const std::string& body, const std::string& what) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return Error(what + ": the answer is not a JSON credentials object");
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto code = doc.find("Code"); code != doc.end() && code->is_string() && *code != "Success")
    return Error(what + ": code " + code->get<std::string>());
  AwsCredentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) return Error(what + ": no AccessKeyId or SecretAccessKey");
  return c;
}

IniFile ParseIniText(std::string_view text) {
  IniFile ini;
  std::string section;
  bool inSection = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;  // nested sub-settings
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      auto close = t.find(']');
      if (close == std::string::npos) {
        inSection = false;
        continue;
      }
      section = Trim(t.substr(1, close - 1));
      inSection = true;
      ini[section];
      continue;
    }
    auto eq = t.find('=');
    if (!inSection || eq == std::string::npos) continue;
    ini[section][Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  return ini;
}

IniFile ReadIniFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream content;
  content << in.rdbuf();
  return ParseIniText(content.str());
}

Result<std::string> ResolveAwsRegion() {
  if (std::string r = Env("AWS_REGION"); !r.empty()) return r;
  if (std::string r = Env("AWS_DEFAULT_REGION"); !r.empty()) return r;
  IniFile config = ReadIniFile(ConfigFilePath());
  if (std::string r = Get(ConfigProfile(config, ProfileName()), "region"); !r.empty()) return r;
  return Error("MissingRegion: could not find region configuration");
}

Result<AwsCredentials> ResolveAwsCredentials() {
  std::vector<std::string> tried;

  std::string id = Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (!id.empty() && !secret.empty()) return AwsCredentials{id, secret, Env("AWS_SESSION_TOKEN")};
  tried.push_back("environment: AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set");

  if (!Env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !Env("AWS_ROLE_ARN").empty())
    return Error(
        "web identity credentials (AWS_WEB_IDENTITY_TOKEN_FILE) are not supported; "
        "give static keys or use container or instance credentials");

  const std::string profile = ProfileName();
  const std::string credPath = CredentialsFilePath(), configPath = ConfigFilePath();
  IniFile credFile = ReadIniFile(credPath);
  IniFile configFile = ReadIniFile(configPath);
  using Section = const std::map<std::string, std::string>*;
  const Section credSection = credFile.count(profile) ? &credFile[profile] : nullptr;
  for (Section section : {credSection, ConfigProfile(configFile, profile)}) {
    if (!section) continue;
    std::string key = Get(section, "aws_access_key_id"), sec = Get(section, "aws_secret_access_key");
    if (!key.empty() && !sec.empty()) return AwsCredentials{key, sec, Get(section, "aws_session_token")};
    if (const char* unsupported = UnsupportedProfileKey(section))
      return Error("profile " + profile + " uses " + unsupported +
                   ", which this agent does not support; give static keys or use container or instance credentials");
  }
  tried.push_back("shared files: no keys for profile " + profile + " in " + credPath + " or " + configPath);

  if (!Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() || !Env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty())
    return ContainerCredentials();

  std::string disabled = runtime::ToLower(Env("AWS_EC2_METADATA_DISABLED"));
  if (disabled == "true") {
    tried.push_back("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  } else {
    auto imds = InstanceCredentials();
    if (imds) return imds;
    tried.push_back(imds.error().text());
  }
  std::string why = "NoCredentialProviders: no valid providers in chain";
  for (const auto& t : tried) why += "; " + t;
  return Error(why);
}

std::string ResolveAwsEndpoint(const std::string& service, const std::string& region) {
  std::string var = "AWS_ENDPOINT_URL_";
  for (char c : service) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::string e = Env(var.c_str()); !e.empty()) return e;
  if (std::string e = Env("AWS_ENDPOINT_URL"); !e.empty()) return e;
  std::string suffix = region.compare(0, 3, "cn-") == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + service + "." + region + suffix;
}

}  // namespace qz::config
