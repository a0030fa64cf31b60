#pragma once
// The parameter store as the configuration engine sees it: one request that gets the parameters
// below a path, page by page. The real client speaks to AWS Systems Manager (ssm_client.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace qz::config {

struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

struct ParametersPage {
  std::vector<std::optional<Parameter>> Parameters;  // an absent entry is std::nullopt
  std::string NextToken;                             // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // The parameters directly below `path` (no recursion), decrypted; `nextToken` continues a
  // previous page ("" for the first).
  virtual runtime::Result<ParametersPage> GetParametersByPath(const std::string& path,
                                                              const std::string& nextToken) = 0;
};

}  // namespace qz::config
