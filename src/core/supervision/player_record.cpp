/*
 * Keeps paths in the shared page as text plus a length, marks each registered thread with its
 * reader for the crash handler, and moves ownership of a mapped page between Record objects.
 */
#include "player_record.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvell::watchdog {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the page is shared between processes: its atomics must not hide a lock");

// The text first, then its length: a reader that sees the length sees the text.
void RecordedPath::set(std::string_view path) {
    // Exactly 4096 bytes still fit, as no terminator is stored. A longer path stores only the
    // length 4097, which get() turns into an empty string.
    if (path.size() > RECORD_PATH_ROOM) {
        length.store(RECORD_PATH_ROOM + 1, std::memory_order_release);
        return;
    }
    if (!path.empty()) {  // an empty view may have no data at all
        std::memcpy(text, path.data(), path.size());
    }
    length.store(static_cast<std::uint32_t>(path.size()), std::memory_order_release);
}

bool RecordedPath::same(std::string_view path) const {
    const std::uint32_t used = length.load(std::memory_order_relaxed);
    return used == path.size() &&
           (path.empty() || std::memcmp(text, path.data(), path.size()) == 0);
}

std::string RecordedPath::get() const {
    const std::uint32_t used = length.load(std::memory_order_acquire);
    return used > RECORD_PATH_ROOM ? std::string() : std::string(text, used);
}

thread_local std::uint32_t t_reader = 0;  // 1 + Reader; read by the crash handler

void set_thread_reader(Reader reader) {
    prepare_thread_for_crashes();
    // The 1 added leaves 0 for threads that never registered: engine is 1, audio 2.
    t_reader = static_cast<std::uint32_t>(reader) + 1;
}

Record::Record(Record&& other) noexcept
    : _page(std::exchange(other._page, nullptr)), _handle(std::exchange(other._handle, -1)) {}

Record& Record::operator=(Record&& other) noexcept {
    if (this != &other) {
        // Releases the page held so far; the exchanges then leave `other` empty, so its destructor
        // frees nothing.
        close();
        _page = std::exchange(other._page, nullptr);
        _handle = std::exchange(other._handle, -1);
    }
    return *this;
}

Record::~Record() {
    close();
}

}  // namespace corvell::watchdog
