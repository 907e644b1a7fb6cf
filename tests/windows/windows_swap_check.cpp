// Checks, under Wine, that a failed update puts the running .exe back: the swap renames the
// running program aside and the new file in, and when the new version cannot start, both
// renames are undone and nothing is left behind. The program copies itself into a temporary
// folder and runs the copy, which updates itself. Exit status 0 when all hold.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_manager.h"
#include "update_swap.h"
#include "updater.h"
#include "wine_check.h"

namespace fs = std::filesystem;
using namespace corvell;
using namespace corvell::wine_check;

namespace {

// In the copy: offers a download that is no program at all.
int update_to_something_that_cannot_start() {
    const fs::path exe = current_exe();
    const std::string before = read(exe);
    std::ofstream(exe.string() + ".old") << "a version left from an earlier update";
    const fs::path download = fs::temp_directory_path() / "corvell-swap-download.exe";
    std::ofstream(download) << "not a program";

    std::string failure;
    try {
        apply_and_restart(download);
    } catch (const UpdateError& e) {
        failure = e.what();
    }
    check(failure.starts_with("Could not start the new version: "),
          "the update fails because the new version cannot start");
    check(read(exe) == before, "the running program is back under its name");
    check(!fs::exists(exe.string() + ".old"), "no .old file is left");
    check(!fs::exists(exe.string() + ".new"), "no .new file is left");
    check(!fs::exists(download), "the download is removed");
    return status();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "copy") {
        return update_to_something_that_cannot_start();
    }
    const fs::path dir =
        fs::temp_directory_path() / ("corvell-swap-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / "Corvell_MediaPlayer.exe";
    fs::copy_file(current_exe(), copy);

    std::wstring command = L"\"" + copy.wstring() + L"\" copy";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::printf("FAILED: could not run the copy (%lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return static_cast<int>(status);
}
