#pragma once
// The agent's configuration init: identity, both option tables, the parse of every source and
// the checks that follow it. Every problem ends the process with a message and an exit status.
#include <string>
#include <string_view>

#include "agent/options.h"
#include "config/config.h"

namespace qz::agent {

// Fills the configuration's identity fields (name, version, files, environment prefix,
// synopsis, build line) and initialises it.
void SetIdentity(config::Config& cfg, std::string buildVersion);

// Registers both tables, parses all sources (a parse error is fatal, status 1), then handles
// help-secret and license (output, status 0), applies the log level and requires a host id
// ("host-id flag required.", status 1).
void ConfigInit(config::Config& cfg, Options& options);

// The program's usage terms, printed by the option license.
extern const char* const kLicenseText;

// At DEBUG, one line per option that a source set (the API included), so that an operator can see
// what came from where; sensitive values are never written, URLs without their user information.
void LogConfiguration(const config::Config& cfg);

// An option's value as the agent shows it (log, configuration report): the URLs of api-uri,
// proxy-uri, aggr-uri and mysql-metrics-uri with their user information replaced by "xxxxx".
std::string ShownValue(std::string_view option, std::string_view value);

}  // namespace qz::agent
