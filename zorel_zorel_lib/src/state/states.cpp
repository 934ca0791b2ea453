#include "state/states.h"

#include "brain/uuid.h"

namespace zorel_zorel_lib {

void CloudState::stop() {
  std::optional<RunningJob> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(running);
  }
  if (taken) taken->abort.cancel();
}

std::string uuid_v7() { return brain::new_uuid_v7(); }

}  // namespace zorel_zorel_lib
