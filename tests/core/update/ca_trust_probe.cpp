// Reads the update manifest at each address it is given, in order, and prints one line for
// each: "read" when the server was trusted and its manifest read, "refused: REASON" when the
// check failed. updater_test runs it in a mount namespace where a test CA stands in for the
// system's bundle of trusted certificates.
//   ca_trust_probe URL...

#include <cstdio>

#include "updater.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        try {
            corvell::check(argv[i], 5, "linux");
            std::puts("read");
        } catch (const corvell::UpdateError& e) {
            std::printf("refused: %s\n", e.what());
        }
    }
    return 0;
}
