#include "hand_over.h"

#include "logging.h"
#include "update_swap.h"
#include "version.h"

namespace corvell {

HandOver::HandOver() : _report(Channel::inherited(REPORT_VARIABLE)) {}

void HandOver::player_started(long id) {
    _report.write_all("player " + std::to_string(id) + "\n");
}

void HandOver::news(const watchdog::Heard& heard) {
    if (pending() && heard.running()) {
        // The new version's watchdog speaks for it, on its channel.
        get_logger("watchdog")->info("Version {} is up; the previous version can end.", VERSION);
        _report.write_all("running\n");
        _report.close();
    }
}

}  // namespace corvell
