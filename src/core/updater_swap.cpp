// The swap half of the updater: replacing the running executable and starting the new one.

#include <cerrno>
#include <cwchar>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "single_instance.h"
#include "updater.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace corvell {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

// Throws `message` + the failure's description as an UpdateError with the failure nested.
[[noreturn]] void fail_with(const std::string& message, const std::exception& failure) {
    std::throw_with_nested(UpdateError(message + failure.what()));
}

#ifdef _WIN32
std::wstring wide(const std::string& text) {
    return text_path(text).wstring();
}

// Starts `exe` with `env`, inheriting no handles; not waited for.
void start_detached(const fs::path& exe, const std::map<std::string, std::string>& env) {
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += wide(name) + L"=" + wide(value) + L'\0';
    }
    block += L'\0';
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(), nullptr,
                        &startup, &process)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateProcessW");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
#else
// Starts `exe` with `env` in a session of its own, with no open descriptor of ours but the
// three standard streams; not waited for.
void start_detached(const fs::path& exe, const std::map<std::string, std::string>& env) {
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) {
        texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "could not start " + program);
    }
}

// The previous executable's permission bits with execute added for everyone; 0755 when they
// cannot be read.
fs::perms new_permissions(const fs::path& previous) {
    std::error_code ec;
    const fs::perms old = fs::status(previous, ec).permissions();
    const fs::perms bits = ec ? static_cast<fs::perms>(0755) : (old & fs::perms::mask);
    return bits | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
}
#endif

}  // namespace

bool is_frozen() {
    return PACKAGED;
}

fs::path current_exe() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::absolute(buffer);
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

void cleanup_old() {
    if (!is_frozen()) {
        return;
    }
    const fs::path old = with_suffix(current_exe(), ".old");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(old, ec))) {
        return;
    }
    fs::remove(old, ec);
    if (ec) {
        log().debug("Could not remove previous version file (will retry next run): {}",
                    ec.message());
        return;
    }
    log().info("Removed previous version file: {}", path_text(old));
}

std::map<std::string, std::string> _clean_child_env() {
    std::map<std::string, std::string> env;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::string text = path_text(fs::path(entry));
        const auto eq = text.find('=', 1);  // names like "=C:" start with '='
        if (eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
#endif
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        if (const auto saved = env.find(name + "_ORIG"); saved != env.end()) {
            env[name] = saved->second;
            env.erase(saved);
        }
    }
    return env;
}

void apply_and_restart(const fs::path& new_file) {
    if (!is_frozen()) {
        throw UpdateError("Automatic replacement is not supported when running from source.");
    }
    const fs::path exe = current_exe();
    const fs::path old = with_suffix(exe, ".old");
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(old, ec))) {
            fs::remove(old);
        }
    } catch (const fs::filesystem_error& e) {
        fail_with("Could not remove the previous version file: ", e);
    }
    fs::rename(exe, old);  // a failure here changed nothing, and reaches the caller as it is

    try {
        fs::rename(new_file, exe);
#ifndef _WIN32
        fs::permissions(exe, new_permissions(old));
#endif
    } catch (const fs::filesystem_error& e) {
        fs::rename(old, exe);
        fail_with("Could not put the new version in place: ", e);
    }

    try {
        auto env = _clean_child_env();
#ifdef _WIN32
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(GetCurrentProcessId());
#else
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(getpid());
#endif
        start_detached(exe, env);
    } catch (const std::exception& e) {
        fs::rename(exe, new_file);
        fs::rename(old, exe);
        fail_with("Could not start the new version: ", e);
    }
    log().info("Update applied. Starting the new process and exiting.");
}

}  // namespace corvell
