// Preloaded into a program under test: the process kills itself just before the rename whose
// target is named by CORVELL_KILL_AT_RENAME_TO, as a power cut at that moment would end it.

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int rename(const char* from, const char* to) {
    const char* target = getenv("CORVELL_KILL_AT_RENAME_TO");
    if (target != nullptr && strcmp(to, target) == 0) {
        kill(getpid(), SIGKILL);
    }
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}
