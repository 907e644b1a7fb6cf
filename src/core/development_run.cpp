// Linked into the development program and the tests: files live in the working tree.
#include "config_manager.h"

namespace corvell {

extern const bool PACKAGED = false;

}  // namespace corvell
