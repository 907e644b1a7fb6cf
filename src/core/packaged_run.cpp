// Linked into the packaged program: files live beside the executable.
#include <chrono>

#include "config_manager.h"
#include "update_manifest.h"

#ifndef CORVELL_PROBATION_PLAY_SECONDS
#define CORVELL_PROBATION_PLAY_SECONDS 600
#endif

namespace corvell {

extern const bool PACKAGED = true;
// The maker's public keys, set when the release is built (CORVELL_UPDATE_KEYS).
extern const std::string_view MAKER_KEYS = CORVELL_UPDATE_KEYS;

// How long a new version plays before it has proven itself (see probation.h).
extern const std::chrono::seconds PROBATION_PLAY{CORVELL_PROBATION_PLAY_SECONDS};

}  // namespace corvell
