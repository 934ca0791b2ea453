// Values fixed at build time (CMake cache settings), generated into the build
// folder. The two credentials are secrets: never log or show them.
#pragma once

#include <string_view>

namespace zorel::build_settings {

// Empty when the build has none.
std::string_view dravik_api_key();
std::string_view dravik_api_secret();
std::string_view model_publisher();

}  // namespace zorel::build_settings
