#include "folder_reader.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace corvell {

namespace fs = std::filesystem;

namespace {

// What a cheap look at a folder sees: its last change while it is there and has an entry,
// nothing otherwise.
using Stamp = std::optional<fs::file_time_type>;

Stamp look_at(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        return std::nullopt;
    }
    const auto changed = fs::last_write_time(folder, ec);
    if (ec || fs::directory_iterator(folder, ec) == fs::directory_iterator() || ec) {
        return std::nullopt;
    }
    return changed;
}

}  // namespace

struct FolderReader::Shared {
    struct Request {
        std::uint64_t ticket = 0;
        fs::path folder;
        bool now = false;  // read at once, else only once the look changes
        // The look when it was last read; nothing once it was seen gone or empty since, so that
        // a stick plugged in again is read even though its folder did not change.
        Stamp seen;
        bool looked = false;
    };

    std::mutex lock;
    std::condition_variable wake;
    bool ended = false;
    Listener listener;
    std::chrono::milliseconds interval;
    std::uint64_t last_ticket = 0;
    std::optional<Request> request;
    fs::path last_read;  // the folder read last, and its look then
    Stamp last_read_seen;

    bool current(std::uint64_t ticket) const {
        return !ended && request && request->ticket == ticket;
    }

    void run();
    void serve(Request request);
    void tell_progress(std::uint64_t ticket, std::size_t done, std::size_t total);
    void look_for_files(std::uint64_t ticket, const FolderList& list);
};

// The reader's thread. It owns a share of the state, so that it may outlive the reader.
void FolderReader::Shared::run() {
    std::unique_lock guard(lock);
    for (;;) {
        wake.wait(guard,
                  [this] { return ended || (request && (request->now || !request->looked)); });
        if (ended) {
            return;
        }
        Request taken = *request;
        request->now = false;
        request->looked = true;
        guard.unlock();
        serve(std::move(taken));
        guard.lock();
        if (!ended && request && !request->now) {
            // Look again after the interval, unless a new request comes first.
            const std::uint64_t ticket = request->ticket;
            wake.wait_for(guard, interval,
                          [&] { return ended || !current(ticket) || request->now; });
            if (current(ticket)) {
                request->looked = false;
            }
        }
    }
}

// One look at the requested folder, and a read when it is asked for or the look changed.
void FolderReader::Shared::serve(Request taken) {
    const Stamp stamp = look_at(taken.folder);
    if (!taken.now && (!stamp || stamp == taken.seen)) {
        const std::lock_guard guard(lock);
        if (current(taken.ticket)) {
            request->seen = stamp;
        }
        return;
    }
    FolderList list;
    if (stamp) {
        list = read_folder(taken.folder, [&](std::size_t done, std::size_t total) {
            tell_progress(taken.ticket, done, total);
        });
    }
    const bool has_music = !list.items.empty();
    {
        const std::lock_guard guard(lock);
        if (!current(taken.ticket)) {
            return;
        }
        request->seen = stamp;
        last_read = taken.folder;
        last_read_seen = stamp;
        if (listener.read) {
            listener.read(Found{taken.ticket, list.items,
                                stamp.has_value() || fs::is_directory(taken.folder),
                                list.unchecked.size()});
        }
    }
    if (has_music) {
        look_for_files(taken.ticket, list);
        const std::lock_guard guard(lock);
        if (current(taken.ticket)) {
            request.reset();  // music was found: nothing more to watch
        }
    }
}

void FolderReader::Shared::tell_progress(std::uint64_t ticket, std::size_t done,
                                         std::size_t total) {
    const std::lock_guard guard(lock);
    if (current(ticket) && listener.progress) {
        listener.progress(ticket, done, total);
    }
}

// One look per file the list's playlist.json named. What is missing is told a few times a
// second, so that a list of thousands on a slow share turns red as it is found.
void FolderReader::Shared::look_for_files(std::uint64_t ticket, const FolderList& list) {
    if (list.unchecked.empty()) {
        return;
    }
    constexpr auto TELL_EVERY = std::chrono::milliseconds(250);
    const std::size_t total = list.unchecked.size();
    Checked checked{ticket, {}, 0, total};
    auto told = std::chrono::steady_clock::now();
    for (const std::size_t position : list.unchecked) {
        if (is_missing(list.items[position])) {
            checked.missing.emplace_back(position, list.items[position].path);
        }
        const auto now = std::chrono::steady_clock::now();
        if (++checked.done < total && now - told < TELL_EVERY) {
            continue;
        }
        told = now;
        const std::lock_guard guard(lock);
        if (!current(ticket)) {
            return;  // another folder was asked for: these looks are no use any more
        }
        const std::size_t done = checked.done;
        if (listener.checked) {
            listener.checked(std::move(checked));
        }
        checked = Checked{ticket, {}, done, total};
    }
}

FolderReader::FolderReader(Listener listener, std::chrono::milliseconds look_interval)
    : _shared(std::make_shared<Shared>()) {
    _shared->listener = std::move(listener);
    _shared->interval = look_interval;
    std::thread([shared = _shared] { shared->run(); }).detach();
}

FolderReader::~FolderReader() {
    {
        const std::lock_guard guard(_shared->lock);
        _shared->ended = true;
        _shared->listener = {};
    }
    _shared->wake.notify_all();
}

std::uint64_t FolderReader::read(fs::path folder) {
    return request(std::move(folder), true);
}

std::uint64_t FolderReader::watch(fs::path folder) {
    return request(std::move(folder), false);
}

std::uint64_t FolderReader::request(fs::path folder, bool now) {
    std::uint64_t ticket = 0;
    {
        const std::lock_guard guard(_shared->lock);
        ticket = ++_shared->last_ticket;
        const Stamp seen = folder == _shared->last_read ? _shared->last_read_seen : std::nullopt;
        _shared->request = Shared::Request{ticket, std::move(folder), now, seen, false};
    }
    _shared->wake.notify_all();
    return ticket;
}

void FolderReader::cancel() {
    {
        const std::lock_guard guard(_shared->lock);
        _shared->request.reset();
    }
    _shared->wake.notify_all();
}

}  // namespace corvell
