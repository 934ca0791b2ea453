// The brain's text helpers are the chat agent's.
#pragma once

#include <tamsin_agent/text.h>

namespace zorel_zorel_lib::brain {
namespace text = tamsin_agent::text;
}  // namespace zorel_zorel_lib::brain
