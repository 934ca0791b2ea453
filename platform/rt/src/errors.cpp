#include "rt/errors.h"

namespace rt {

const char* to_string(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "channel empty";
    case RecvError::Timeout: return "receive timed out";
    case RecvError::Closed: return "channel closed";
  }
  return "unknown receive error";
}

}  // namespace rt
