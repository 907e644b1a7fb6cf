// A release that passes every check of the download but fails once started: it crashes two
// seconds after it starts, or, with CORVELL_TEST_BAD_RELEASE=hang, never comes up. Built for
// Linux and, for the Wine test, for Windows.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

int main() {
    const char* mode = std::getenv("CORVELL_TEST_BAD_RELEASE");
    if (mode != nullptr && std::strcmp(mode, "hang") == 0) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::abort();
}
