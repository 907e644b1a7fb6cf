// The steps of an update's life that differ on Windows, under Wine: a running .exe can be
// renamed and given a second name but not replaced. The check copies itself into a temporary
// folder and runs the copy there, as the installed program:
// - a new version that cannot start, and one that ends before it comes up, leave the running
//   program under its name and nothing of themselves (no ".new", no state);
// - a copy put over a running .exe fails and leaves the name to a whole program; once that
//   program has ended, it goes through;
// - the running .exe can be kept under a second name, as the previous version is.
// Exit status 0 when all hold.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_manager.h"
#include "update_error.h"
#include "update_state.h"
#include "update_swap.h"
#include "wine_check.h"

namespace fs = std::filesystem;
using namespace corvell;
using namespace corvell::wine_check;

namespace {

UpdateState trial_of(const fs::path& exe) {
    return {UpdateState::Phase::trying,
            exe.filename().string(),
            std::string(64, 'a'),
            std::string(64, 'b'),
            "1.0.1",
            "1.0.2"};
}

bool nothing_of_the_trial_left(const fs::path& exe) {
    return !fs::exists(exe.string() + ".new") && !fs::exists(update_state_path());
}

// Starts `exe` with `argument`; its process handle.
HANDLE start(const fs::path& exe, const char* argument) {
    std::wstring command = L"\"" + exe.wstring() + L"\" " + fs::path(argument).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

void check_trials(const fs::path& exe) {
    const std::string before = read(exe);
    const fs::path download = fs::temp_directory_path() / "corvell-swap-download.exe";

    std::ofstream(download) << "not a program";
    std::string failure;
    try {
        try_new_version(download, trial_of(exe));
    } catch (const UpdateError& e) {
        failure = e.what();
    }
    check(failure.starts_with("Could not start the new version: "),
          "a new version that cannot start is refused");
    check(read(exe) == before && nothing_of_the_trial_left(exe) && !fs::exists(download),
          "the running program keeps its name; no .new, state or download is left");

    // A real program that ends before it reports (this check, told so by the report variable).
    fs::copy_file(exe, download, fs::copy_options::overwrite_existing);
    auto started = try_new_version(download, trial_of(exe));
    check(
        read(exe) == before && fs::exists(exe.string() + ".new") && fs::exists(update_state_path()),
        "the new version is tried from beside the program, which keeps its name");
    std::string seen;
    const std::atomic<bool> never{false};
    const bool running = started->wait_until_running(std::chrono::seconds(30), never, seen);
    check(!running && seen == "it ended with exit code 0x00000003",
          "a new version that ends before it comes up is seen to end");
    started->give_up();
    check(read(exe) == before && nothing_of_the_trial_left(exe),
          "giving it up leaves nothing of it");
}

void check_placing(const fs::path& exe) {
    const fs::path running = exe.parent_path() / "running.exe";
    fs::copy_file(exe, running);
    const std::string before = read(running);
    const HANDLE process = start(running, "wait");
    check(process != nullptr, "a second program runs");
    check(wait_for([&] { return fs::exists(exe.parent_path() / "waiting"); }),
          "the second program is up");

    const fs::path other = exe.parent_path() / "other.bin";
    std::ofstream(other) << "another version";
    bool refused = false;
    try {
        install_copy(other, running);
    } catch (const fs::filesystem_error&) {
        refused = true;
    }
    check(refused, "a copy cannot be put over a running program");
    check(read(running) == before && !fs::exists(running.string() + ".placing"),
          "the running program keeps its name, whole, and no half copy is left");

    keep_copy(running, exe.parent_path() / "running.exe.old");
    check(read(exe.parent_path() / "running.exe.old") == before,
          "a running program can be kept under a second name");

    fs::remove(exe.parent_path() / "waiting");  // lets it end
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
    install_copy(other, running);
    check(read(running) == "another version", "once it has ended, the copy takes its name");
}

int run_in_the_copy() {
    const fs::path exe = current_exe();
    check_trials(exe);
    check_placing(exe);
    return status();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(REPORT_VARIABLE) != nullptr) {
        return 3;  // a new version that ends before it comes up
    }
    if (argc > 1 && std::string(argv[1]) == "copy") {
        return run_in_the_copy();
    }
    if (argc > 1 && std::string(argv[1]) == "wait") {
        const fs::path flag = current_exe().parent_path() / "waiting";
        std::ofstream(flag) << "up";
        wait_for([&] { return !fs::exists(flag); });
        return 0;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("corvell-swap-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / "Corvell_MediaPlayer.exe";
    fs::copy_file(current_exe(), copy);
    const HANDLE process = start(copy, "copy");
    if (process == nullptr) {
        std::printf("FAILED: could not run the copy (%lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return static_cast<int>(status);
}
