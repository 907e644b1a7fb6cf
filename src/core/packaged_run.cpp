// Linked into the packaged program: files live beside the executable.
#include "config_manager.h"
#include "updater.h"

namespace corvell {

extern const bool PACKAGED = true;
// The maker's public keys, set when the release is built (CORVELL_UPDATE_KEYS).
extern const std::string_view MAKER_KEYS = CORVELL_UPDATE_KEYS;

}  // namespace corvell
