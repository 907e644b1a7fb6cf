#include "stop_signals.h"

#include <thread>

// Windows sends a GUI program no stop signals: it closes its windows or ends the process.
namespace corvell::stop_signals {

bool catch_signals(void (*)(), bool) {
    return true;
}

int read_end() {
    return -1;
}

std::optional<int> take() {
    return std::nullopt;
}

std::string description(int number) {
    return std::to_string(number);
}

std::optional<int> wait(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return std::nullopt;
}

}  // namespace corvell::stop_signals
