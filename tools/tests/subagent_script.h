#pragma once
// The environment that points a sub-agent at the model double.

#include <string>

#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"

namespace velk::tools::test {

// The Anthropic provider pointed at `server`, with no saved or ambient
// credentials or settings of the user's playing a part.
inline void point_at_double(velk::testing::ScopedEnv& env, const velk::testing::ModelDouble& server,
                            const std::string& config_home) {
  env.set("ANTHROPIC_BASE_URL", server.base_url());
  env.set("ANTHROPIC_API_KEY", "test-key");
  env.unset("ANTHROPIC_AUTH_TOKEN");
  env.set("VELK_CONFIG_HOME", config_home);
}

}  // namespace velk::tools::test
