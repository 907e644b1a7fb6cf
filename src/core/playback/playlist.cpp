#include "playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "file_text.h"
#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("playlist");
    return *logger;
}

// Absent, null, false, 0 and "" read as ""; other non-text values as their JSON text.
std::string text_value(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return {};
    }
    const json& value = *found;
    if (value.is_string()) {
        return value.get<std::string>();
    }
    const bool falsy = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                       (value.is_number() && value.get<double>() == 0.0);
    if (falsy) {
        return {};
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whole seconds from a number (cut towards zero) or a text of digits; anything else,
// and anything that does not fit in 64 bits, gives 0.
std::int64_t seconds_value(const json& object) {
    const auto found = object.find("seconds");
    if (found == object.end()) {
        return 0;
    }
    const json& value = *found;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        return whole <= std::numeric_limits<std::int64_t>::max() ? static_cast<std::int64_t>(whole)
                                                                 : 0;
    }
    if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        const bool fits = whole >= -0x1p63 && whole < 0x1p63;  // false for NaN and infinities
        return fits ? static_cast<std::int64_t>(whole) : 0;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        std::int64_t number = 0;
        if (digits &&
            std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc{}) {
            return number;
        }
    }
    return 0;
}

// The manifest is outside input: its file names must stay inside the manifest's folder.
bool stays_inside(const std::string& file) {
    if (file.find('\0') != std::string::npos) {  // the system would cut the name there
        return false;
    }
    const fs::path relative = text_path(file);
    if (relative.has_root_name() || relative.has_root_directory()) {
        return false;
    }
    // Not static: the folder reader's thread may still be reading when the process ends and
    // destroys its statics.
    const fs::path parent(".."), current(".");
    int depth = 0;
    for (const fs::path& part : relative) {
        if (part == parent) {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != current) {
            ++depth;
        }
    }
    return true;
}

// `folder` + separator + `name`, as the platform writes paths.
std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != fs::path::preferred_separator) {
        path += static_cast<char>(fs::path::preferred_separator);
    }
    path += name;
    return path;
}

// A file name without its last extension: a.b.mp3 gives a.b; a leading dot starts none.
std::string_view stem(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == 0 || dot == std::string_view::npos || name == ".." ? name : name.substr(0, dot);
}

// The title a manifest's file name gives: "sub/a.mp3" gives "a". A name written with a
// trailing separator ("a.mp3/") has no file name of its own, so its last part serves; should
// nothing be left, the name stands as it is: a title is never empty.
std::string title_from_file(const std::string& file) {
    fs::path path = text_path(file);
    if (!path.has_filename()) {
        path = path.parent_path();
    }
    const std::string title(stem(path_text(path.filename())));
    return title.empty() ? file : title;
}

Item manifest_item(const std::string& folder, const std::string& file, const json& entry) {
    Item item;
    item.path = join(folder, file);
    item.title = text_value(entry, "title");
    if (item.title.empty()) {
        item.title = title_from_file(file);
    }
    item.author = text_value(entry, "author");
    item.license = text_value(entry, "license");
    item.source = text_value(entry, "source");
    item.page_url = text_value(entry, "page_url");
    item.seconds = seconds_value(entry);
    return item;
}

// The "tracks" array of the manifest, or null after logging why it cannot be used.
json manifest_tracks(const fs::path& manifest) {
    std::string error;
    const auto text = read_text_file(manifest, error);
    json tracks;
    if (text) {
        try {
            json top = parse_json<json>(*text);
            if (!top.is_object()) {
                error = "the top level is not an object";
            } else if (const auto found = top.find("tracks"); found != top.end()) {
                tracks = std::move(*found);
                if (!tracks.is_array() && !tracks.is_null()) {
                    error = "tracks is not a list";
                }
            }
        } catch (const json::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) {
        log().warn("playlist.json could not be read ({}) - scanning the folder instead",
                   loggable(error));
        return nullptr;
    }
    return tracks;
}

bool has_audio_extension(std::string_view name) {
    const std::string_view base = stem(name);
    if (base.size() == name.size()) {
        return false;
    }
    const std::string ext = ascii_lower(std::string(name.substr(base.size())));
    return std::find(AUDIO_EXT.begin(), AUDIO_EXT.end(), ext) != AUDIO_EXT.end();
}

// One entry of a folder being scanned. Its type comes with the listing on most systems,
// so typing it costs no further system call.
struct Entry {
    enum class Kind { audio_file, folder, other };
    std::string name;
    Kind kind;
};

Entry::Kind kind_of(const fs::directory_entry& entry, std::string_view name) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) {
        return has_audio_extension(name) ? Entry::Kind::audio_file : Entry::Kind::other;
    }
    return entry.is_directory(ec) ? Entry::Kind::folder : Entry::Kind::other;
}

// The folder's entries sorted by name, code point by code point (UTF-8 byte order).
std::vector<Entry> sorted_entries(const fs::path& folder, std::error_code& ec) {
    std::vector<Entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        const Entry::Kind kind = kind_of(*it, name);
        entries.push_back({std::move(name), kind});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

void append_scanned(std::vector<Item>& items, const std::string& folder, const std::string& name) {
    Item& item = items.emplace_back();
    item.path = join(folder, name);
    item.title = stem(name);
}

// The tracks of the folder's playlist.json, appended to `list` unchecked; false when it names
// none (or there is none, or it cannot be used: logged).
bool append_manifest(FolderList& list, const fs::path& folder) {
    const fs::path manifest = folder / MANIFEST_NAME;
    std::error_code ec;
    if (!fs::exists(manifest, ec)) {
        return false;
    }
    const json tracks = manifest_tracks(manifest);
    if (!tracks.is_array()) {
        return false;
    }
    const std::size_t before = list.items.size();
    const std::string folder_text = path_text(folder);
    for (const json& entry : tracks) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string file = text_value(entry, "file");
        if (file.empty()) {
            continue;
        }
        if (!stays_inside(file)) {
            log().warn("playlist.json names a file outside its folder - skipped: {}",
                       loggable(file));
            continue;
        }
        list.unchecked.push_back(list.items.size());
        list.items.push_back(manifest_item(folder_text, file, entry));
    }
    return list.items.size() > before;
}

// A subfolder's own manifest stands for it; otherwise its audio files do (no deeper).
void append_subfolder(FolderList& list, const std::string& folder) {
    if (append_manifest(list, text_path(folder))) {
        return;
    }
    std::error_code ec;
    for (const Entry& entry : sorted_entries(text_path(folder), ec)) {
        if (entry.kind == Entry::Kind::audio_file) {
            append_scanned(list.items, folder, entry.name);
        }
    }
}

// Every so many entries: each may cost a look at the disk, or at a share that answers slowly.
void tell_progress(const ReadProgress& progress, std::size_t done, std::size_t total) {
    constexpr std::size_t EVERY = 256;
    if (progress && done % EVERY == 0) {
        progress(done, total);
    }
}

void mark_missing(FolderList& list) {
    for (const std::size_t position : list.unchecked) {
        list.items[position].missing = is_missing(list.items[position]);
    }
}

}  // namespace

std::string Item::length() const {
    if (seconds == 0) {
        return {};
    }
    std::int64_t minutes = seconds / 60;
    std::int64_t rest = seconds % 60;
    if (rest < 0) {  // the remainder takes the sign of 60: -5 shows as -1:55
        rest += 60;
        minutes -= 1;
    }
    return std::to_string(minutes) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

std::string Item::credit_line() const {
    if (author.empty() || license.empty()) {
        return author + license;
    }
    return author + " \u00B7 " + license;
}

bool is_missing(const Item& item) {
    std::error_code ignored;
    return !fs::exists(text_path(item.path), ignored);
}

Item scanned_item(const std::string& path) {
    Item item;
    item.path = path;
    item.title = stem(path_text(text_path(path).filename()));
    return item;
}

std::vector<Item> _from_manifest(const fs::path& folder) {
    FolderList list;
    append_manifest(list, folder);
    mark_missing(list);
    return std::move(list.items);
}

FolderList read_folder(const fs::path& folder, const ReadProgress& progress) {
    std::error_code ec;
    FolderList list;
    if (folder.empty() || !fs::is_directory(folder, ec) || append_manifest(list, folder)) {
        return list;
    }
    const auto entries = sorted_entries(folder, ec);
    if (ec) {
        log().warn("Could not read {}: {}", loggable(path_text(folder)), ec.message());
        return list;
    }
    const std::string folder_text = path_text(folder);
    list.items.reserve(entries.size());
    std::size_t done = 0;
    for (const Entry& entry : entries) {
        tell_progress(progress, done++, entries.size());
        if (entry.kind == Entry::Kind::audio_file) {
            append_scanned(list.items, folder_text, entry.name);
        } else if (entry.kind == Entry::Kind::folder) {
            append_subfolder(list, join(folder_text, entry.name));
        }
    }
    return list;
}

std::vector<Item> load_folder(const fs::path& folder) {
    FolderList list = read_folder(folder);
    mark_missing(list);
    return std::move(list.items);
}

}  // namespace corvell
