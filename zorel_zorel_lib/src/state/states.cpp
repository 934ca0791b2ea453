#include "state/states.h"

#include "brain/uuid.h"

namespace zorel_zorel_lib {

void CloudState::stop() {
  std::lock_guard lock(mutex);
  job_id.reset();
}

std::string uuid_v7() { return brain::new_uuid_v7(); }

}  // namespace zorel_zorel_lib
