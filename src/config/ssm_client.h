#pragma once
// The AWS Systems Manager parameter-store client: GetParametersByPath over HTTPS, signed with
// AWS Signature Version 4, with the SDKs' default region, credential and endpoint chains
// (aws_chain.h). Credentials are looked up at the first request and kept for the client's life.
#include <memory>

#include "config/parameter_store.h"

namespace qz::config {

// Fails when no region can be found ("MissingRegion: could not find region configuration").
runtime::Result<std::unique_ptr<ParameterStore>> NewSsmClient();

}  // namespace qz::config
