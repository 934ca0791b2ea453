// The memory commands of the interface: list, read, save, forget one,
// forget all, and the account's cloud-memory switch. Every change to the
// notes starts a refresh of the agent's system prompt.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <webview/app.h>

#include "brain/memory.h"

namespace zorel_zorel_lib::brain::memory {

nlohmann::ordered_json memory_list(MemoryStore& store);
// The note, or null when there is no readable note of that name.
nlohmann::ordered_json memory_get(MemoryStore& store, const std::string& name);
// `draft` as the page sent it; the reply is the saved entry or the store's
// error text.
webview::Result<nlohmann::ordered_json> memory_save(const webview::AppHandle& app, MemoryStore& store,
                                                    const nlohmann::ordered_json& draft);
webview::Result<nlohmann::ordered_json> memory_forget(const webview::AppHandle& app, MemoryStore& store,
                                                      const std::string& name);
// Removes every ".md" file of the notes folder, the index included.
nlohmann::ordered_json memory_forget_all(const webview::AppHandle& app, MemoryStore& store);
// {"cloudMemory": the value now stored}, or the settings writer's error.
webview::Result<nlohmann::ordered_json> memory_cloud_set(const webview::AppHandle& app, bool on);

}  // namespace zorel_zorel_lib::brain::memory
