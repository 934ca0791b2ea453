// Outcomes of the non-blocking and time-limited operations of the kit.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace rt {

// Why a receive gave no value.
enum class RecvError {
  Empty,     // nothing queued right now (try_recv)
  Timeout,   // the time limit passed first (recv_for / recv_until)
  Closed,    // every sender is gone and nothing is queued
};

const char* to_string(RecvError e);

// A send that could not deliver hands the value back.
template <class T>
struct SendError {
  enum class Kind { Full, Closed } kind;
  T value;
};

}  // namespace rt
