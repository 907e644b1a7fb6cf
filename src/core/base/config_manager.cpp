/*
 * Finds the folder the program keeps its files in, and reads, cleans and writes the JSON settings
 * there. The keys of DEFAULT_CONFIG decide what is kept, and the key tables in the header decide
 * whether a value becomes a flag, a bounded number or text. Settings parsed from the file and
 * settings about to be saved both pass through sanitize, so the same rules hold in both
 * directions. SettingsWriter runs the saves on its own thread, with a single slot for waiting
 * settings and one condition variable that signals both new and finished work.
 */
#include "config_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <spdlog/fmt/fmt.h>

#include "file_text.h"
#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("config_manager");
    return *logger;
}

// A development run keeps its files at the top of the working tree, beside `assets`.
fs::path base_dir() {
    return PACKAGED ? current_exe().parent_path() : text_path(CORVELL_SOURCE_DIR);
}

bool is_bool_key(std::string_view key) {
    return std::find(_BOOL_KEYS.begin(), _BOOL_KEYS.end(), key) != _BOOL_KEYS.end();
}

// Null means the key has no numeric range, and clean_value then treats it as text. The pointer
// leads into a constexpr table, so it stays valid for the whole run.
const Range* range_of(std::string_view key) {
    const auto found = std::find_if(_RANGES.begin(), _RANGES.end(),
                                    [&](const Range& range) { return range.key == key; });
    return found == _RANGES.end() ? nullptr : &*found;
}

// False for false, null, 0, "", [] and {}; true for anything else (the text "false" too).
bool truth(const Settings& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return value.get<std::int64_t>() != 0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// "-007" gives "-7", "+0" gives "0"; nothing for a text that is not a signed run of digits.
std::optional<std::string> canonical_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // For "000" no other digit is found, so the cut stops at size - 1 and one zero remains. For
    // "007" it removes two characters and leaves "7".
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
    return (negative && text != "0" ? "-" : "") + std::string(text);
}

// The value as a whole number, written in decimal without a limit on its size (so huge
// values can be named in a message): numbers cut towards zero, true and false as 1 and 0,
// a text holding a whole number. Nothing when it has none.
std::optional<std::string> whole_number(const Settings& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? "1" : "0";
        case json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float: {
            const double whole = std::trunc(value.get<double>());  // always finite in JSON
            // A value such as -0.5 is cut to negative zero, which would print as "-0"; the
            // comparison catches it and gives "0".
            return whole == 0.0 ? "0" : fmt::format("{:.0f}", whole);
        }
        case json::value_t::string:
            return canonical_integer(trim(value.get_ref<const std::string&>()));
        default:
            return std::nullopt;
    }
}

// A string is returned without quotes, while anything else becomes its JSON text: 5 gives "5" and
// null gives "null". The replace handler keeps dump from throwing on bytes that are not UTF-8.
std::string text_form(const Settings& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Expects a key of DEFAULT_CONFIG, since at() throws for any other. For "volume" (0 to 100,
// default 60), 75.9 gives 75, true gives 1, "150" gives 60 with a warning, and a value with no
// whole number, such as null, gives 60 silently.
Settings clean_value(const std::string& key, const Settings& value) {
    const Settings& fallback = DEFAULT_CONFIG.at(key);
    if (is_bool_key(key)) {
        return truth(value);
    }
    if (const Range* range = range_of(key)) {
        const auto number = whole_number(value);
        if (!number) {
            return fallback;
        }
        std::int64_t whole = 0;
        const auto [end, ec] =
            std::from_chars(number->data(), number->data() + number->size(), whole);
        // The error code has to be tested too: a number too big for 64 bits leaves `whole` at 0,
        // which would otherwise pass as a valid volume.
        if (ec != std::errc{} || whole < range->low || whole > range->high) {
            log().warn("{}={} is out of range; using {}.", key, loggable(*number), fallback.dump());
            return fallback;
        }
        return whole;
    }
    return text_form(value);
}

#ifdef _WIN32
// Whatever was left under the temporary name is removed and the file created anew.
void write_synced(const fs::path& path, const std::string& text) {
    DeleteFileW(path.c_str());
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw last_error("could not create the temporary file");
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(file);
    // Taken before CloseHandle, which may overwrite the thread's last error code. It is built on
    // success too, but thrown only when `ok` is false.
    const auto failure = last_error("could not write the temporary file");
    CloseHandle(file);
    if (!ok) {
        throw failure;
    }
}
#else
// Whatever was left under the temporary name (a named pipe, a symbolic link) is removed and
// the file created anew, so the write can neither block nor land somewhere else.
void write_synced(const fs::path& path, const std::string& text) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw errno_error("could not create the temporary file");
    }
    std::string_view rest = text;
    // write() may accept only part of the text, so the loop drops what was taken and goes on with
    // the rest. A call interrupted by a signal is simply repeated.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            // The error is captured before close(), which could change errno.
            const auto failure = errno_error("could not write the temporary file");
            ::close(fd);
            throw failure;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) {
        const auto failure = errno_error("could not sync the temporary file");
        ::close(fd);
        throw failure;
    }
    if (::close(fd) != 0) {
        throw errno_error("could not close the temporary file");
    }
}
#endif

}  // namespace

fs::path current_exe() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    // The call returns the number of characters it wrote, or 0 on failure, so the resize trims the
    // buffer to the path or empties it.
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer.empty() ? fs::path() : fs::absolute(buffer);
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

// These constants are initialised in the order written here, so BASE_DIR must stay above the paths
// built from it.
const fs::path BASE_DIR = base_dir();
const fs::path RESOURCE_DIR = BASE_DIR;
const fs::path CONFIG_PATH = BASE_DIR / "config.json";
const fs::path LOG_PATH = BASE_DIR / "media_player.log";

const Settings DEFAULT_CONFIG = {
    {"music_folder", ""},
    {"volume", 60},
    {"repeat", "all"},
    {"shuffle", false},
    {"autoplay", true},
    {"update_enabled", true},
    {"update_url", std::string(DEFAULT_UPDATE_URL)},
    {"update_auto_install", true},
    {"language", "en"},
};

Settings sanitize(const Settings& raw) {
    // Starting from the defaults and looping over their keys gives three results at once: missing
    // keys keep their default, unknown keys are never copied, and the order stays that of
    // DEFAULT_CONFIG.
    Settings clean = DEFAULT_CONFIG;
    if (raw.is_object()) {
        for (auto& [key, value] : clean.items()) {
            if (const auto given = raw.find(key); given != raw.end()) {
                value = clean_value(key, *given);
            }
        }
    }
    // get_ref throws if the value is not a string. It holds here because the default is text and
    // clean_value returns text for a key that is in neither the flag nor the range table. The
    // comparison is exact, so "All" falls back to "all".
    const auto& repeat = clean["repeat"].get_ref<const std::string&>();
    if (std::find(_REPEAT_VALUES.begin(), _REPEAT_VALUES.end(), repeat) == _REPEAT_VALUES.end()) {
        clean["repeat"] = DEFAULT_CONFIG.at("repeat");
    }
    const auto& url = clean["update_url"].get_ref<const std::string&>();
    // An empty URL is kept as it is; only a non-empty one without https is replaced.
    if (!url.empty() && !starts_with_https(url)) {
        log().warn("The update URL must use https. Falling back to the default.");
        clean["update_url"] = DEFAULT_CONFIG.at("update_url");
    }
    return clean;
}

void atomic_write_json(const fs::path& path, const Settings& value) {
    // Text that is not UTF-8 (a folder name from a hand-written file) is saved with U+FFFD
    // in place of the bad bytes rather than not at all.
    const std::string text = value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    const fs::path temporary = with_suffix(path, ".tmp");
    // The order matters. The data must be on disk before the rename, or a power cut could leave
    // the new name on an incomplete file; the folder is synced last so that the rename itself
    // lasts. If the write throws, the rename is never reached and the old file is untouched. The
    // temporary name is fixed, so two threads must not write the same path at once.
    write_synced(temporary, text);
    fs::rename(temporary, path);
    sync_folder(path.parent_path());
}

namespace {

// Moves an unreadable file to `path` + ".broken", replacing an older one; never throws.
void _keep_broken(const fs::path& path) {
    const fs::path broken = with_suffix(path, ".broken");
    std::error_code ec;
    fs::remove(broken, ec);
    fs::rename(path, broken, ec);
    if (!ec) {
        log().warn("The unreadable file was kept as {}", path_text(broken));
    }
}

}  // namespace

Settings load_config(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        const Settings defaults = DEFAULT_CONFIG;
        try {
            atomic_write_json(path, defaults);
            log().info("Created {} with default settings.", path_text(path));
        } catch (const std::exception& e) {
            log().error("Could not create the settings file: {}", e.what());
        }
        return defaults;
    }
    std::string error;
    const auto text = read_text_file(path, error);
    // Starts as null, so if nothing is parsed the object check further down still leads to the
    // defaults.
    Settings parsed;
    if (text) {
        try {
            parsed = parse_json<Settings>(*text);
        } catch (const json::exception& e) {
            error = e.what();
        }
    }
    // Covers a failed read as well as a failed parse, since both leave their reason in `error`.
    // The defaults are returned but not written here; once the file has been moved aside, a later
    // save or load creates a new one.
    if (!error.empty()) {
        log().error("The settings file could not be read ({}). Using defaults.", loggable(error));
        _keep_broken(path);
        return DEFAULT_CONFIG;
    }
    if (!parsed.is_object()) {
        _keep_broken(path);
        return DEFAULT_CONFIG;
    }
    // The cleaned copy is not written back, so the file keeps its unknown or bad values until the
    // next save.
    return sanitize(parsed);
}

void save_config(const Settings& settings, const fs::path& path) {
    atomic_write_json(path, sanitize(settings));
}

}  // namespace corvell

namespace corvell {

SettingsWriter::SettingsWriter(fs::path path, OnError on_error)
    : _path(std::move(path)), _on_error(std::move(on_error)), _thread([this] { run(); }) {}

SettingsWriter::~SettingsWriter() {
    {
        // Setting the flag under the mutex means the writer cannot miss it between testing its
        // condition and going to sleep.
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    _thread.join();  // writes what is still pending first
}

void SettingsWriter::save(Settings settings) {
    {
        const std::lock_guard lock(_mutex);
        // Overwrites whatever still waits. If A is being written while B and then C are handed in,
        // the file gets A and then C, and B is never written.
        _pending = std::move(settings);
    }
    // The writer and the callers of flush wait on the same condition variable, so waking just one
    // thread could wake the wrong one.
    _changed.notify_all();
}

void SettingsWriter::flush() {
    std::unique_lock lock(_mutex);
    // Both tests are needed, because the slot is already empty while its settings are being
    // written. Calling this from `on_error` would never return: `_writing` stays true until that
    // callback ends.
    _changed.wait(lock, [this] { return !_pending && !_writing; });
}

void SettingsWriter::run() {
    std::unique_lock lock(_mutex);
    while (true) {
        _changed.wait(lock, [this] { return _pending || _stopping; });
        // The slot is tested rather than `_stopping`, so settings handed in before the shutdown
        // are still written before the thread ends.
        if (!_pending) {
            return;  // stopping, and everything is written
        }
        const Settings settings = std::move(*_pending);
        // Moving out of the optional leaves it engaged, so without the reset the loop would take
        // the moved-from value as new work.
        _pending.reset();
        _writing = true;
        // The mutex is free during the write and the error callback, so save never waits on the
        // disk. Failed settings are not put back in the slot; only a later save tries again.
        lock.unlock();
        try {
            save_config(settings, _path);
        } catch (const std::exception& e) {
            if (_on_error) {
                _on_error(e);
            }
        }
        lock.lock();
        _writing = false;
        _changed.notify_all();
    }
}

}  // namespace corvell
