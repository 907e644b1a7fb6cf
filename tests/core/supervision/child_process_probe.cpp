// A child for child_process_test: does what CORVELL_PROBE_DO says.

#include <csignal>
#include <string>

#include <unistd.h>

#include "child_process.h"

int main() {
    const std::string what = corvell::take_variable("CORVELL_PROBE_DO");
    if (what == "exit3") {
        return 3;
    }
    if (what == "abort") {  // SIGABRT: no sanitizer takes it for its own
        std::raise(SIGABRT);
    }
    if (what == "hang") {
        for (;;) {
            ::pause();
        }
    }
    if (what == "report") {
        corvell::Channel report = corvell::Channel::inherited("CORVELL_PROBE_REPORT");
        return report.write_all("player 42\nrunning\n") ? 0 : 4;
    }
    return 0;
}
