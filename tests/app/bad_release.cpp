// A release that passes every check of the download but fails once started: it crashes two
// seconds after it starts, or, with CORVELL_TEST_BAD_RELEASE=hang, never comes up.

#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main() {
    const char* mode = std::getenv("CORVELL_TEST_BAD_RELEASE");
    if (mode != nullptr && std::strcmp(mode, "hang") == 0) {
        for (;;) {
            pause();
        }
    }
    sleep(2);
    std::abort();
}
