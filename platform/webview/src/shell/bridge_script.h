// The script every page of the shell gets before its own scripts run.
#pragma once

namespace webview {

// Defines window.__WEBVIEW_INTERNALS__ (see shell.h) on top of the script
// message handler "bridge": results resolve, failures reject with their text.
extern const char* const kBridgeScript;

}  // namespace webview
