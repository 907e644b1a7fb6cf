// Asks the single-instance guard once and prints "true" or "false". With "hold" it then
// keeps the lock until it is killed.

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "single_instance.h"

int main(int argc, char** argv) {
    const bool acquired = corvell::single_instance::acquire();
    std::puts(acquired ? "true" : "false");
    std::fflush(stdout);
    if (acquired && argc > 1 && std::string_view(argv[1]) == "hold") {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    return 0;
}
