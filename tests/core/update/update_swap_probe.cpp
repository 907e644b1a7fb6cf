// A packaged program for the swap tests, run from a temporary folder:
//   update_swap_probe apply NEW_FILE   swaps NEW_FILE in and starts it; prints the outcome
//   update_swap_probe cleanup LOG      removes the previous version, logging to LOG
//   update_swap_probe probation LOG    what a start does with an update under way; prints
//                                      "ends N" when the start ends there, else "plays"
//   update_swap_probe                  (as started by an update) writes what it was given to
//                                      the file named by CORVELL_TEST_MARKER

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config_manager.h"
#include "logging.h"
#include "probation.h"
#include "single_instance.h"
#include "update_error.h"
#include "update_swap.h"

namespace {

int report_start() {
    const char* marker = std::getenv("CORVELL_TEST_MARKER");
    if (marker == nullptr) {
        return 1;
    }
    int descriptors = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++descriptors;
    }
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr ? std::string("(unset)") : std::string(value);
    };
    std::ofstream(std::string(marker) + ".tmp")
        << "descriptors=" << descriptors - 1 << "\n"  // less the one listing the folder
        << "LD_LIBRARY_PATH=" << variable("LD_LIBRARY_PATH") << "\n"
        << "LD_LIBRARY_PATH_ORIG=" << variable("LD_LIBRARY_PATH_ORIG") << "\n"
        << "handover=" << variable(corvell::single_instance::HANDOVER_VARIABLE) << "\n"
        << "exe=" << corvell::current_exe().string() << "\n";
    std::filesystem::rename(std::string(marker) + ".tmp", marker);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return report_start();
    }
    const std::string_view command = argv[1];
    if (command == "cleanup" && argc == 3) {
        corvell::setup_logging(argv[2], false);
        corvell::cleanup_old();
        return 0;
    }
    if (command == "probation" && argc == 3) {
        corvell::setup_logging(argv[2], false);
        const corvell::UpdateProbation probation;
        const auto ends = probation.end_at_start();
        std::puts(ends ? ("ends " + std::to_string(*ends)).c_str() : "plays");
        return 0;
    }
    if (command == "apply" && argc == 3) {
        try {
            corvell::try_new_version(
                argv[2],
                {corvell::UpdateState::Phase::trying, corvell::current_exe().filename().string(),
                 std::string(64, 'a'), std::string(64, 'b'), "1.0.1", "1.0.2"});
            std::puts("ok");
        } catch (const corvell::UpdateError& e) {
            std::printf("UpdateError: %s\n", e.what());
        } catch (const std::exception& e) {
            std::printf("error: %s\n", e.what());
        }
        return 0;
    }
    return 2;
}
