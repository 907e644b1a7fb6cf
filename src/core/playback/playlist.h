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

// Told now and then how far a long read has come: entries of the folder's list (its manifest's
// tracks, or its own entries) done, of `total`.
using ReadProgress = std::function<void(std::size_t done, std::size_t total)>;

// The track list of a music folder: its playlist.json if that names any track, otherwise
// its audio files and those of its direct subfolders, sorted by code point. Never throws;
// an empty list when the folder is missing or unreadable.
std::vector<Item> load_folder(const std::filesystem::path& folder,
                              const ReadProgress& progress = {});

// The tracks named by the folder's playlist.json; empty when there is none, it is
// unreadable or malformed (logged), or it names no track.
std::vector<Item> _from_manifest(const std::filesystem::path& folder,
                                 const ReadProgress& progress = {});

}  // namespace corvell
