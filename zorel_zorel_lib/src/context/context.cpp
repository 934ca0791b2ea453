#include "context/context.h"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "context/capabilities.h"

namespace zorel_zorel_lib::context {

std::string content_security_policy() {
  // The bridge talks over a script message handler; "ipc:" and its local
  // origin stay allowed for the shell's other transports.
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src ipc: http://ipc.localhost";
}

webview::Result<webview::Context> inner(const webview::AssetTable& assets) {
  webview::Context ctx;
  ctx.info = {kProductName, kVersion, kIdentifier};
  webview::WindowConfig w;
  w.label = "main";
  w.title = "Zorel Zorel";
  w.url = "index.html";
  w.width = 1000;
  w.height = 720;
  w.min_width = 720;
  w.min_height = 560;
  w.resizable = true;
  w.maximizable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = true;
  ctx.windows = {w};
  ctx.csp = content_security_policy();
  ctx.scheme = "zorel";
  ctx.assets = &assets;
  // This build carries no self-update component, so neither the
  // desktop-direct capability nor the updater's permissions.
  ctx.acl = WEBVIEW_TRY(capabilities::resolve(/*with_updater=*/false));
  ctx.plugin_config = webview::Json::object();
  // The page takes every event through one global function.
  ctx.event_function = "__zorelEvent";
  return ctx;
}

namespace {

struct Job {
  const webview::AssetTable* assets;
  webview::Result<webview::Context> result = webview::fail("not built");
  bool threw = false;
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = inner(*job->assets);
  } catch (...) {
    job->threw = true;
  }
  return nullptr;
}

}  // namespace

webview::Context build_on_context_thread(const webview::AssetTable& assets) {
  Job job{&assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (job.threw || !job.result) {
    std::fprintf(stderr, "the generated context failed during creation%s%s\n", job.threw ? "" : ": ",
                 job.threw ? "" : job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace zorel_zorel_lib::context
