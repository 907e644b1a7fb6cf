#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

// The folders that update downloads go in: new folders of the temporary folder that only the
// user can enter, held while this process downloads into them, so that another copy's clean-up
// at its start leaves them alone. Used on the update worker's thread and at start-up; the
// record of held folders is guarded for any thread.
namespace corvell {

// The names of download folders and files in the temporary folder.
inline constexpr std::string_view DOWNLOAD_PREFIX = "mediaplayer_update_";

// A new folder ("mediaplayer_update_" + random) that only its owner can enter, held until
// discard_download. Throws a file-system error.
std::filesystem::path create_download_folder();

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A new download file ("mediaplayer_update_" + random + `suffix`) in a new held folder,
// readable and writable by its owner only, open for writing. Throws a file-system error and
// leaves nothing behind then.
std::pair<std::filesystem::path, File> create_download_file(std::string_view suffix);

// Removes a file that `download` returned, with its private folder, and lets go of the folder.
// Never throws.
void discard_download(const std::filesystem::path& file);

// Removes this user's downloads in the temporary folder that no running copy holds: what a run
// that was ended during a download left behind.
void remove_stale_downloads();

// Marks a new download folder as this process's until discard_download: a lock the operating
// system drops when the process ends. Throws a file-system error when it cannot be taken.
void hold_download_folder(const std::filesystem::path& folder);

// ---- each system's part (download_folder_posix.cpp, download_folder_windows.cpp)

// Takes the lock that holds a folder (an flock; on Windows an open handle), and lets it go.
std::intptr_t open_holding(const std::filesystem::path& folder);
void close_holding(std::intptr_t handle);
// A new folder in the temporary folder that only its owner can enter, not yet held.
std::filesystem::path create_private_folder();
// Creates `path`, which must not exist yet, for writing by its owner only; null on failure,
// with errno set.
std::FILE* create_private_file(const std::filesystem::path& path);
// Whether an entry of the shared temporary folder belongs to this user.
bool owned_by_me(const std::filesystem::path& entry);
// Removes a leftover download unless a running copy holds it; true when it is gone.
bool remove_unless_held(const std::filesystem::path& entry);

}  // namespace corvell
