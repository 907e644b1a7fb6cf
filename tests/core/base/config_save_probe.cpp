// Saves settings as the program does, for the tests that kill it or fill its disk:
//   config_save_probe loop CONFIG           writes "." to standard output, then saves two
//                                           settings in turn until it is killed
//   config_save_probe limited CONFIG BYTES  saves once with files limited to BYTES; exit 0 when
//                                           the save failed as a full disk makes it fail

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_manager.h"

namespace {

corvell::Settings settings(int volume) {
    corvell::Settings value = corvell::DEFAULT_CONFIG;
    value["volume"] = volume;
    value["music_folder"] = std::string(20'000, static_cast<char>('a' + volume % 26));
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string_view mode = argv[1];
    const char* config = argv[2];
    if (mode == "loop") {
        std::fputc('.', stdout);  // tells the test that saving starts now
        std::fflush(stdout);
        for (int round = 0;; ++round) {
            corvell::save_config(settings(round % 2 == 0 ? 10 : 90), config);
        }
    }
    if (mode == "limited" && argc == 4) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlim_t bytes = std::strtoull(argv[3], nullptr, 10);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            corvell::save_config(settings(10), config);
        } catch (const std::exception&) {
            return 0;
        }
        return 1;
    }
    return 2;
}
