// Version-7 (time-ordered) UUIDs for conversation and turn ids.
#pragma once

#include <string>

namespace zorel_zorel_lib::brain {

// 36 characters, lower-case, hyphenated; ids made in later milliseconds sort
// after earlier ones. Thread-safe.
std::string new_uuid_v7();

}  // namespace zorel_zorel_lib::brain
