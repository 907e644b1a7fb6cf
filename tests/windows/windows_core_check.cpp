// Checks, under Wine, the parts of the core whose code differs on Windows: the settings
// file's synced write and replacing rename, log rotation (files closed before renaming),
// UTF-8 paths, the single-instance mutex and the version resource. Exit status 0 when all hold.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_manager.h"
#include "logging.h"
#include "playlist.h"
#include "single_instance.h"
#include "update_swap.h"
#include "version.h"
#include "wine_check.h"

namespace fs = std::filesystem;
using namespace corvell;
using namespace corvell::wine_check;

namespace {

// Reads one string from this program's own version resource. A missing resource or key gives an
// empty string, so the caller's comparison fails instead of reading through a null pointer. Only
// the string table named in the query is searched.
std::wstring version_string(const std::wstring& key) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const DWORD size = GetFileVersionInfoSizeW(self, nullptr);
    std::string block(size, '\0');
    if (size == 0 || !GetFileVersionInfoW(self, 0, size, block.data())) {
        return L"";
    }
    void* value = nullptr;
    UINT length = 0;
    const std::wstring query = L"\\StringFileInfo\\040904b0\\" + key;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
        return L"";
    }
    // The pointer leads into block, so the text is copied into the returned string before block
    // goes away.
    return static_cast<const wchar_t*>(value);
}

void check_settings(const fs::path& dir) {
    const fs::path config = dir / "config.json";
    // Needs a folder without config.json: this load has to create the file that the next check
    // parses directly.
    check(load_config(config) == DEFAULT_CONFIG, "first start answers the defaults");
    check(Settings::parse(read(config)) == DEFAULT_CONFIG, "first start writes the defaults");

    Settings settings = DEFAULT_CONFIG;
    settings["music_folder"] = "C:\\M\u00FAsica\\\u65E5\u672C";
    settings["volume"] = 35;
    save_config(settings, config);  // replaces the existing file
    check(load_config(config) == settings, "a save over an existing file is read back");
    check(!fs::exists(dir / "config.json.tmp"), "no temporary file is left");

    // A folder now sits where the temporary file would go, so save_config cannot write it and has
    // to throw before config.json is replaced.
    fs::create_directory(dir / "config.json.tmp");
    const std::string before = read(config);
    bool threw = false;
    try {
        save_config(DEFAULT_CONFIG, config);
    } catch (const std::exception&) {
        threw = true;
    }
    check(threw && read(config) == before, "a failed write leaves the file untouched");

    // The unnamed stream closes at the end of this statement, so the load below finds the whole
    // file, a brace that is never closed.
    std::ofstream(dir / "broken.json") << "{";
    load_config(dir / "broken.json");
    check(fs::exists(dir / "broken.json.broken"), "an unreadable file is kept as .broken");
}

void check_log_rotation(const fs::path& dir) {
    const fs::path log = dir / "media_player.log";
    // Filled so far that the next record no longer fits. The backup must then have exactly this
    // size, which shows that rotation comes before the record is written, not after.
    std::ofstream(log, std::ios::binary) << std::string(1'048'500, 'x');
    setup_logging(log, false);
    get_logger("main")->info("{}", std::string(100, 'r'));
    // Empties the shared list of sinks, so later records sent through it do not reach the file
    // being examined.
    log_sinks()->set_sinks({});
    check(fs::file_size(dir / "media_player.log.1") == 1'048'500, "the full log became .1");
    check(read(log).find("INFO    main: rrr") != std::string::npos, "the record starts a new log");
}

// Builds a record to hand straight to a sink, without a logger. The log_msg keeps only a view of
// the text, so the caller's string must outlive it.
spdlog::details::log_msg record(const std::string& text) {
    return spdlog::details::log_msg("main", spdlog::level::info, text);
}

// Another program may hold the log open without sharing its deletion (an editor, a viewer).
void check_rotation_while_held(const fs::path& dir) {
    // A folder of its own, since check_log_rotation has already left a media_player.log and a .1
    // in dir.
    const fs::path folder = dir / "held";
    fs::create_directories(folder);
    const fs::path log = folder / "media_player.log";
    const auto backup = [&](const char* suffix) { return read(fs::path(log) += suffix); };
    std::ofstream(fs::path(log) += ".1") << "first backup";
    std::ofstream(fs::path(log) += ".2") << "second backup";
    std::ofstream(log, std::ios::binary) << std::string(1'048'500, 'x');
    const std::string text(1000, 'r');
    {
        // Without FILE_SHARE_DELETE, Windows refuses to rename the file while this handle is open;
        // sharing writes still lets the sink append to it.
        const HANDLE other =
            CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        check(other != INVALID_HANDLE_VALUE, "another program holds the log open");
        RotatingFileSink sink(log);
        // Offers 3000 records of 1000 characters, at least 3'000'000 bytes on top of the 1'048'500
        // already there, so the log has to be held back by HARD_LIMIT rather than by rotation.
        for (int i = 0; i < 3000; ++i) {
            sink.log(record(text));
        }
        check(backup(".1") == "first backup" && backup(".2") == "second backup",
              "a rotation that cannot go through deletes no backup");
        check(fs::file_size(log) <= RotatingFileSink::HARD_LIMIT,
              "the live file stays bounded while it cannot rotate");
        CloseHandle(other);
        // After a refused rotation the sink may wait some records before it tries again;
        // RETRY_RECORDS of them must be enough to bring the next attempt.
        for (int i = 0; i < RotatingFileSink::RETRY_RECORDS; ++i) {
            sink.log(record(text));
        }
        // One rotation moves each file up a step: the overgrown log becomes .1, "first backup"
        // becomes .2 and "second backup" is dropped.
        check(fs::file_size(fs::path(log) += ".1") >= RotatingFileSink::MAX_BYTES &&
                  backup(".2") == "first backup" &&
                  fs::file_size(log) < RotatingFileSink::MAX_BYTES,
              "a later record rotates once the log is free");
    }
    {
        // A second copy of the program (its "already running" box) or the new version during a
        // hand-over holds the log open as the program opens it.
        RotatingFileSink second_copy(log);
        RotatingFileSink sink(log);
        // At least 1'100'000 bytes, enough for another rotation. The .1 from before, which holds r
        // records, then moves to .2 in place of "first backup", so finding "rrr" there proves that
        // the rename went through.
        for (int i = 0; i < 1100; ++i) {
            sink.log(record(text));
        }
        check(backup(".2").find("rrr") != std::string::npos &&
                  fs::file_size(log) < RotatingFileSink::MAX_BYTES,
              "the program's own open log never blocks rotation");
    }
}

void check_utf8_paths(const fs::path& dir) {
    const fs::path folder = dir / L"M\u00FAsica";
    fs::create_directories(folder / L"\u65E5\u672C");
    std::ofstream(folder / L"\u65E5\u672C" / L"caf\u00E9.mp3") << "x";
    // The manifest is UTF-8 and uses a forward slash, while the files above were created from wide
    // strings; both spellings must lead to the same file. The expected title is the file name
    // without its extension.
    std::ofstream(folder / "playlist.json") << R"({"tracks": [{"file": "日本/café.mp3"}]})";
    const auto items = load_folder(folder);
    check(items.size() == 1 && !items[0].missing && items[0].title == "caf\u00E9",
          "a manifest names non-ASCII files that are found");
}

}  // namespace

int main() {
    // The process id keeps runs at the same time apart, and check_settings relies on the folder
    // holding no config.json yet.
    const fs::path dir =
        fs::temp_directory_path() / ("corvell-check-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);

    check_settings(dir);
    check_log_rotation(dir);
    check_rotation_while_held(dir);
    check_utf8_paths(dir);

    check(single_instance::acquire(), "the first copy gets the lock");
    // CreateMutexW returns a valid handle even when the name exists, so only the last error tells
    // the two cases apart; it must be read before another call changes it.
    const HANDLE again = CreateMutexW(nullptr, FALSE, L"Local\\CorvellMediaPlayer");
    check(again != nullptr && GetLastError() == ERROR_ALREADY_EXISTS, "the mutex stays held");

    check(current_exe().filename() == "windows_core_check.exe", "current_exe names this program");
    check(BASE_DIR == current_exe().parent_path(), "a packaged program keeps its files beside it");
    // Two different values, so the check can tell which of them the child would get.
    _putenv_s("LD_LIBRARY_PATH", "C:\\launcher");
    _putenv_s("LD_LIBRARY_PATH_ORIG", "C:\\saved");
    const auto env = clean_child_env();
    check(env.at("LD_LIBRARY_PATH") == "C:\\saved" && !env.contains("LD_LIBRARY_PATH_ORIG"),
          "the child's environment gets the saved library path back");

    check(version_string(L"ProductVersion") == L"1.0.1", "ProductVersion is 1.0.1");
    // VERSION is widened one character at a time, which is correct only while it is plain ASCII.
    check(version_string(L"FileVersion") == std::wstring(VERSION.begin(), VERSION.end()),
          "FileVersion is VERSION");
    check(version_string(L"ProductName") == L"Corvell Media Player", "ProductName");
    check(version_string(L"OriginalFilename") == L"Corvell_MediaPlayer.exe", "OriginalFilename");

    // With an error code, a file that cannot be removed neither throws nor changes the exit
    // status.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status();
}
