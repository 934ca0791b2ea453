// Values fixed at build time (CMake cache settings), generated into the build
// folder.
#pragma once

#include <string_view>

namespace quarnet_dravik_sdk::build_settings {

std::string_view dev_url();
std::string_view production_url();

}  // namespace quarnet_dravik_sdk::build_settings
