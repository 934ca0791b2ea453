// The model-hub access token the chat engine uses when it loads a model.
#pragma once

#include "corrin_sdk/gguf.h"

namespace zorel {

// This build carries no hub token of its own: the hub client's own token (its
// environment variables or its token file), with a debug line (target
// "zorel::inference::token") at every call.
corrin_core::pipeline::TokenSource hf_token_source();

}  // namespace zorel
