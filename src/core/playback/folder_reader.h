#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "playlist.h"

namespace corvell {

// How often a folder that is missing, unreadable or without music is looked at again.
inline constexpr std::chrono::seconds FOLDER_LOOK_INTERVAL{2};

// Reads music folders on a thread of its own, so that a share that answers slowly or a
// playlist of 20,000 tracks never holds the caller; and watches a folder that is missing,
// unreadable or without music (a USB stick or a share that mounts late, an empty mount point)
// until it changes, then reads it again. The look is cheap: whether the folder is there, when it
// last changed, and whether it has an entry; it is read only when that changed.
//
// A read answers as soon as the folder's list is known: a playlist.json is one read, however
// many tracks it names. Only then does the reader look for the files it names, one at a time,
// and tell which are missing as it finds them, so that music never waits for those looks.
//
// The listener's functions run on the reader's thread and must only notify (for instance post
// to the owner's thread). None runs once the reader is destroyed, nor for a request that was
// replaced or cancelled. A folder whose file system does not answer keeps the thread, never the
// owner: destroying the reader does not wait for it.
class FolderReader {
public:
    // What a read found. `ticket` names the request it answers.
    struct Found {
        std::uint64_t ticket = 0;
        std::vector<Item> items;  // empty: no music there (yet); it is watched
        bool folder_there = false;
        // Tracks whose files are looked for next: `checked` follows, at least once.
        std::size_t unchecked = 0;
    };
    // How far the look at a found list's files has come, told a few times a second.
    struct Checked {
        std::uint64_t ticket = 0;
        // Files found missing since the last report: position in the list's `items`, and path.
        std::vector<std::pair<std::size_t, std::string>> missing;
        std::size_t done = 0;  // files looked for so far, of
        std::size_t total = 0;
        bool last() const { return done == total; }
    };
    struct Listener {
        std::function<void(Found found)> read;
        // Entries of the folder's listing done so far, of `total`.
        std::function<void(std::uint64_t ticket, std::size_t done, std::size_t total)> progress;
        std::function<void(Checked checked)> checked;
    };

    explicit FolderReader(Listener listener,
                          std::chrono::milliseconds look_interval = FOLDER_LOOK_INTERVAL);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // Reads `folder` now, in place of any request before; when no music is found there, it is
    // watched. Answers the ticket of this request.
    std::uint64_t read(std::filesystem::path folder);
    // Watches `folder` without reading it now (its music went away): it is read once it changes.
    std::uint64_t watch(std::filesystem::path folder);
    // Forgets the request under way: nothing more is read or reported for it.
    void cancel();

private:
    struct Shared;
    std::uint64_t request(std::filesystem::path folder, bool now);

    std::shared_ptr<Shared> _shared;
};

}  // namespace corvell
