#include "utils/model_config.h"
