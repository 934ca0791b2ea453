// Named threads. Names are cut to the 15 bytes the kernel keeps.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace rt {

// Names the calling thread (visible in top, gdb and /proc).
void set_current_thread_name(std::string_view name);
// The calling thread's name as the kernel holds it.
std::string current_thread_name();

// Starts a std::jthread named `name` running f(stop_token) or f().
template <class F>
std::jthread spawn_thread(std::string name, F&& f) {
  return std::jthread([name = std::move(name), f = std::forward<F>(f)](std::stop_token st) mutable {
    set_current_thread_name(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      f(std::move(st));
    } else {
      f();
    }
  });
}

}  // namespace rt
