// Start-up of the desktop program to its first painted page, under the
// display in DISPLAY (run it with xvfb-run -a). Each run is a fresh process:
// the parent starts this program with --once, which builds the program's
// context, shell, setup hook and command table exactly as the program does,
// and reports once the page has drawn two animation frames after loading.
//
//   bench_window_startup [runs]     (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <webview/plugins.h>
#include <webview/shell.h>

#include "context/context.h"
#include "shell/commands.h"
#include "shell/setup.h"

namespace zorel_zorel_lib {
const webview::AssetTable& web_assets();
}

namespace {

int once(int report_fd) {
  webview::Builder builder;
  builder.plugin(webview::make_haptics_plugin())
      .setup(zorel_zorel_lib::setup::setup)
      .invoke_handler([report_fd](webview::AppHandle& app, webview::Invocation& inv) {
        if (inv.command == "bench_painted") {
          [[maybe_unused]] ssize_t n = write(report_fd, "p", 1);
          inv.responder.resolve(nullptr);
          webview::quit();
          return true;
        }
        return zorel_zorel_lib::commands::handle(app, inv);
      })
      .on_page_load([](webview::AppHandle& app, const std::string& label) {
        // Two frames after the load: the first one has been painted.
        app.core().scripts->run_script(
            label,
            "requestAnimationFrame(()=>requestAnimationFrame(()=>window.__WEBVIEW_INTERNALS__.invoke('bench_painted')))");
      });
  auto ctx = zorel_zorel_lib::context::build_on_context_thread(zorel_zorel_lib::web_assets());
  auto r = builder.run(std::move(ctx));
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) return once(std::atoi(argv[2]));
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_window_startup: no display (run it under xvfb-run -a)\n");
    return 1;
  }
  char tmpl[] = "/tmp/zorel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("XDG_DATA_HOME", tmpl, 1);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execl("/proc/self/exe", argv[0], "--once", fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char c;
    bool painted = read(fds[0], &c, 1) == 1;
    auto end = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!painted) {
      std::fprintf(stderr, "run %d: the page never painted\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    std::printf("run %d: %.0f ms to the first painted page\n", i, ms.back());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median: %.0f ms (min %.0f, max %.0f) over %d runs\n", ms[ms.size() / 2], ms.front(), ms.back(), runs);
  std::string cleanup = std::string("rm -rf '") + tmpl + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
