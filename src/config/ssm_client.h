#pragma once
// The AWS Systems Manager parameter-store client: GetParametersByPath over HTTPS, signed with
// AWS Signature Version 4, with the SDKs' default region, credential and endpoint chains
// (aws_chain.h). Credentials are looked up at the first request and kept for the client's life.
#include <memory>
#include <string>

#include "config/parameter_store.h"

namespace qz::config {

// Fails when no region can be found ("MissingRegion: could not find region configuration").
runtime::Result<std::unique_ptr<ParameterStore>> NewSsmClient();

// The store's answers, outside input read by these two:
// A successful GetParametersByPath answer (an empty body is "unexpected EOF").
runtime::Result<ParametersPage> DecodeParametersPage(const std::string& body);
// A failed one: the error code ("AccessDeniedException", or "HTTP<status>" without one) and the
// error text that names it with the message and the request id.
struct SsmFailure {
  std::string code;
  runtime::Error error;
};
SsmFailure DecodeSsmError(long status, const std::string& body, const std::string& requestId);

}  // namespace qz::config
