/*
 * Turns a music folder into a flat list of tracks. load_folder first asks _from_manifest, which
 * parses playlist.json and builds an Item for each usable entry; only when that gives none does it
 * walk the sorted directory, and each direct subfolder then goes through the same two steps.
 * Manifest failures travel as an error text to manifest_tracks, which logs them and returns null,
 * so the callers see an empty list and fall back to scanning. Items hold paths as UTF-8 text,
 * converted by path_text and text_path.
 */
#include "playlist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The logger is fetched on the first call and kept in a static, so the reference stays valid for
// later calls.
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
    // A title of 1984 comes out as "1984" and true as "true". Invalid UTF-8 is replaced, since the
    // default handler would throw.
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
    // is_number_integer is also true for unsigned values, so those are left to the range check
    // below. The parser stores 245 as unsigned and -5 as signed; negative lengths are kept.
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
        // The upper bound is exclusive because 2^63 is one past the largest 64-bit value. Casting
        // a double outside this range would be undefined.
        const bool fits = whole >= -0x1p63 && whole < 0x1p63;  // false for NaN and infinities
        return fits ? static_cast<std::int64_t>(whole) : 0;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // from_chars alone would accept "-5" and read "4:05" as 4, so the whole text must be
        // digits. "245" gives 245; a number too large sets ec and ends as 0.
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
    // System calls end a path at the first NUL, so the name checked here would not be the name
    // opened.
    if (file.find('\0') != std::string::npos) {
        return false;
    }
    const fs::path relative = text_path(file);
    // Joining a rooted path with / discards the folder on the left: "/other/a.mp3" would replace
    // it.
    if (relative.has_root_name() || relative.has_root_directory()) {
        return false;
    }
    // Normalising brings any climb to the front: "a/../b.mp3" becomes "b.mp3" and passes,
    // "a/../../b.mp3" becomes "../b.mp3" and is refused.
    const fs::path normal = relative.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

bool file_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Expects a file name that stays_inside has accepted. Without a title the stem stands in, so
// "live/Dawn.ogg" is shown as "Dawn". A file that does not exist still gives an item.
Item manifest_item(const fs::path& folder, const std::string& file, const json& entry) {
    Item item;
    const fs::path path = folder / text_path(file);
    item.path = path_text(path);
    item.title = text_value(entry, "title");
    if (item.title.empty()) {
        item.title = path_text(path.stem());
    }
    item.author = text_value(entry, "author");
    item.license = text_value(entry, "license");
    item.source = text_value(entry, "source");
    item.page_url = text_value(entry, "page_url");
    item.seconds = seconds_value(entry);
    item.missing = !file_exists(path);
    return item;
}

// The manifest's text, or an error description. Special files are refused unopened so a
// named pipe called playlist.json cannot block the caller.
std::string read_manifest(const fs::path& manifest, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(manifest, ec)) {
        error = ec ? ec.message() : "not a regular file";
        return {};
    }
    std::ifstream in(manifest, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !in.is_open()) {
        error = std::generic_category().message(errno);
        return {};
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) {
        text.erase(0, bom.size());
    }
    return text;
}

// The "tracks" array of the manifest, or null after logging why it cannot be used.
json manifest_tracks(const fs::path& manifest) {
    std::string error;
    const std::string text = read_manifest(manifest, error);
    // Stays null when there is no "tracks" key. That and an explicit null pass without a warning;
    // the failures below set error and are logged.
    json tracks;
    if (error.empty()) {
        try {
            // An empty file is read without an error and fails here, since the parser throws on
            // empty text.
            const json top = json::parse(text);
            if (!top.is_object()) {
                error = "the top level is not an object";
            } else if (const auto found = top.find("tracks"); found != top.end()) {
                tracks = *found;
                if (!tracks.is_array() && !tracks.is_null()) {
                    error = "tracks is not a list";
                }
            }
        } catch (const json::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) {
        log().warn("playlist.json could not be read ({}) - scanning the folder instead", error);
        return nullptr;
    }
    return tracks;
}

// Case is ignored: "Song.MP3" gives ".mp3". The bytes pass as unsigned char because tolower is
// undefined for negative values other than EOF, which non-ASCII bytes can be.
bool has_audio_extension(const fs::path& path) {
    std::string ext = path_text(path.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(AUDIO_EXT.begin(), AUDIO_EXT.end(), ext) != AUDIO_EXT.end();
}

Item scanned_item(const fs::path& path) {
    Item item;
    item.path = path_text(path);
    item.title = path_text(path.stem());
    return item;
}

// The folder's entries sorted by name, code point by code point (UTF-8 byte order).
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, std::error_code& ec) {
    // Each name is converted once here, not in every comparison. Byte order puts "10.mp3" before
    // "2.mp3" and "B" before "a".
    std::vector<std::pair<std::string, fs::directory_entry>> named;
    // A failure ends the loop with ec set and keeps the entries read so far; the caller decides
    // what a partial list is worth.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        named.emplace_back(path_text(it->path().filename()), *it);
    }
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::directory_entry> entries;
    entries.reserve(named.size());
    for (auto& [name, entry] : named) {
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The check follows links, so a link to an audio file counts. A directory named "mix.mp3" does
// not, nor does an entry whose check fails.
bool is_audio_file(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && has_audio_extension(entry.path());
}

void append_audio_files(std::vector<Item>& items, const fs::path& folder) {
    // Not looked at afterwards: a subfolder that fails to read adds what was read of it, and the
    // rest of the scan goes on.
    std::error_code ec;
    for (const auto& entry : sorted_entries(folder, ec)) {
        if (is_audio_file(entry)) {
            items.push_back(scanned_item(entry.path()));
        }
    }
}

// A subfolder's own manifest stands for it; otherwise its audio files do (no deeper).
void append_subfolder(std::vector<Item>& items, const fs::path& folder) {
    auto tracks = _from_manifest(folder);
    if (tracks.empty()) {
        append_audio_files(items, folder);
        return;
    }
    items.insert(items.end(), std::make_move_iterator(tracks.begin()),
                 std::make_move_iterator(tracks.end()));
}

}  // namespace

std::string Item::length() const {
    if (seconds == 0) {
        return {};
    }
    // 245 seconds give 4 and 5, shown as "4:05".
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

std::vector<Item> _from_manifest(const fs::path& folder) {
    const fs::path manifest = folder / MANIFEST_NAME;
    if (!file_exists(manifest)) {
        return {};
    }
    const json tracks = manifest_tracks(manifest);
    std::vector<Item> items;
    // Null arrives here both for a manifest without tracks and for one that failed to read.
    if (!tracks.is_array()) {
        return items;
    }
    for (const json& entry : tracks) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string file = text_value(entry, "file");
        if (file.empty()) {
            continue;
        }
        if (!stays_inside(file)) {
            log().warn("playlist.json names a file outside its folder - skipped: {}", file);
            continue;
        }
        // Items keep the manifest's order, and a file named twice gives two items.
        items.push_back(manifest_item(folder, file, entry));
    }
    return items;
}

std::vector<Item> load_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        return {};
    }
    // A manifest whose files are all missing still names tracks, so it is returned and no scan
    // follows.
    if (auto tracks = _from_manifest(folder); !tracks.empty()) {
        return tracks;
    }
    const auto entries = sorted_entries(folder, ec);
    // Unlike in a subfolder, an error part way through drops the entries already read.
    if (ec) {
        log().warn("Could not read {}: {}", path_text(folder), ec.message());
        return {};
    }
    std::vector<Item> items;
    // A subfolder's tracks land at its own place in the order: a.mp3, folder b, c.mp3 gives a, the
    // tracks of b, then c.
    for (const auto& entry : entries) {
        if (is_audio_file(entry)) {
            items.push_back(scanned_item(entry.path()));
        } else if (entry.is_directory(ec)) {
            append_subfolder(items, entry.path());
        }
    }
    return items;
}

// On Windows the native path is wide, and u8string gives UTF-8 whatever the code page. Elsewhere
// the native bytes pass unchanged.
std::string path_text(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#else
    return path.native();
#endif
}

// The reverse of path_text. Windows would read plain char text in the active code page, hence the
// char8_t string.
fs::path text_path(std::string_view text) {
#ifdef _WIN32
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

}  // namespace corvell
