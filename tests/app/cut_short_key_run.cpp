// Linked into a copy of update_worker_test in place of the development run: a program built
// with a maker's key text that decodes to no key (cut short). The build refuses such a key;
// this one is put in by hand, as a build that skipped the check would carry it.
#include "config_manager.h"
#include "update_manifest.h"

namespace corvell {

extern const bool PACKAGED = false;
extern const std::string_view MAKER_KEYS = CORVELL_UPDATE_KEYS;

}  // namespace corvell
