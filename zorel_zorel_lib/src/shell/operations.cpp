#include "shell/operations.h"

#include "account/settings.h"

namespace zorel_zorel_lib::ops {

Json settings_get(const App& app) { return settings::settings_view(settings::current(app)); }

}  // namespace zorel_zorel_lib::ops
