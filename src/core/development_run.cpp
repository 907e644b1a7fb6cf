// Linked into the development program and the tests: files live in the working tree.
#include <chrono>

#include "config_manager.h"
#include "update_manifest.h"

namespace corvell {

extern const bool PACKAGED = false;
// Development runs and tests install unsigned updates.
extern const std::string_view MAKER_KEYS = "";

// How long a new version plays before it has proven itself (see probation.h).
extern const std::chrono::seconds PROBATION_PLAY{600};

}  // namespace corvell
