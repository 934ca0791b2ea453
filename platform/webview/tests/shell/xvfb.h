// A display for window tests: the one in DISPLAY, or a private Xvfb server
// started for this process (and stopped when it exits).
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace webview_test {

class Xvfb {
 public:
  // True when a display is available (DISPLAY was set, or Xvfb started).
  static bool ensure() {
    static Xvfb instance;
    return instance.ok_;
  }

 private:
  Xvfb() {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) {
      ok_ = true;
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid_ > 0 && !number.empty()) {
      setenv("DISPLAY", (":" + number).c_str(), 1);
      ok_ = true;
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace webview_test
