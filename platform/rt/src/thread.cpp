#include "rt/thread.h"

#include <pthread.h>

namespace rt {

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and a terminator; longer names are refused
  // outright, so cut them (at a byte, which is what the kernel stores).
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace rt
