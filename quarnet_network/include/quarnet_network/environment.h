// The environment of the maker's services a client talks to.
#pragma once

#include <optional>
#include <string_view>

namespace quarnet_network {

enum class Environment { Dev, Production };

// "dev" or "production".
std::string_view to_string(Environment env);

// The environment named by a DRAVIK_ENVIRONMENT value: exactly "dev" selects
// Dev; anything else, an absent value included, selects Production.
Environment environment_from_value(std::optional<std::string_view> value);

// The environment of this process, from DRAVIK_ENVIRONMENT (a value that is
// not valid UTF-8 counts as unset). Read anew at every call.
Environment environment_from_env();

}  // namespace quarnet_network
