#pragma once

#include <string>

#include "child_process.h"
#include "watchdog_protocol.h"

// The new version's side of an update's hand-over, in its watchdog's thread: the old version
// that started it waits on a report stream (REPORT_VARIABLE) for its player's process id, then
// for "running" once that player holds the lock and shows its window. Until then the old
// version answers for this one: if the player fails first, the old one puts itself back.
namespace corvell {

class HandOver {
public:
    // Takes the report stream out of the environment, if an update started this process: call
    // it before the watchdog reads its environment, so that no player inherits the stream.
    HandOver();

    // Whether the old version still waits for this one to come up.
    bool pending() const { return _report.is_open(); }

    void player_started(long id);
    // Tells the old version, once, that the player is up, and ends the hand-over.
    void news(const watchdog::Heard& heard);

private:
    Channel _report;
};

}  // namespace corvell
