// Linked into the packaged program: files live beside the executable.
#include "config_manager.h"

namespace corvell {

extern const bool PACKAGED = true;

}  // namespace corvell
