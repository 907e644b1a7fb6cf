#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.h"

namespace corvell {

// One track of a music folder.
struct Item {
    std::string path;  // full path of the audio file, UTF-8
    std::string title;
    std::string author;
    std::string license;
    std::string source;
    std::string page_url;
    std::int64_t seconds = 0;
    bool missing = false;  // the file is known not to exist

    // "m:ss" (minutes unbounded, floor division), or "" when seconds is 0.
    std::string length() const;
    // Author and licence joined by " · ", leaving out whichever is empty.
    std::string credit_line() const;
};

// Extensions, lower case, that count as audio when scanning a folder.
inline constexpr std::array<std::string_view, 6> AUDIO_EXT = {".mp3",  ".ogg", ".oga",
                                                              ".flac", ".wav", ".m4a"};
inline constexpr std::string_view MANIFEST_NAME = "playlist.json";

// Told now and then how far a long read has come: entries of the folder's list (its own
// entries, or the files looked for) done, of `total`.
using ReadProgress = std::function<void(std::size_t done, std::size_t total)>;

// A folder's track list as one read of it gives it, before anything is looked for file by file.
struct FolderList {
    std::vector<Item> items;
    // The positions in `items` that a playlist.json named: whether their files exist is not known
    // yet, and they are not marked missing. Scanned tracks come from a listing: they exist.
    std::vector<std::size_t> unchecked;
};

// The track list of a music folder: its playlist.json if that names any track, otherwise
// its audio files and those of its direct subfolders, sorted by code point. Never throws;
// an empty list when the folder is missing or unreadable. Manifest tracks whose files do not
// exist are marked missing.
std::vector<Item> load_folder(const std::filesystem::path& folder);

// The same list, read without a look at each manifest track's file: a playlist.json costs one
// read however many tracks it names, so that music can start before its files were looked for
// (`is_missing` then tells, one file at a time). A scan reports its progress over the folder's
// entries.
FolderList read_folder(const std::filesystem::path& folder, const ReadProgress& progress = {});

// Whether the track's file does not exist now (one look at the file system).
bool is_missing(const Item& item);

// The tracks named by the folder's playlist.json, each marked missing when its file does not
// exist; empty when there is none, it is unreadable or malformed (logged), or it names no
// track.
std::vector<Item> _from_manifest(const std::filesystem::path& folder);

// A scanned track: the file alone, its name without the extension as title.
Item scanned_item(const std::string& path);

}  // namespace corvell
