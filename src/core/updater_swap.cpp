// The swap half of the updater: replacing the running executable and starting the new one.

#include <cerrno>
#include <cwchar>
#include <exception>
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
// Copies `from` to `to` (replacing a leftover of an interrupted update), flushed to disk.
void copy_synced(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const HANDLE file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    const auto failure = std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                           "could not flush " + to.string());
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!flushed) {
        throw failure;
    }
}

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
    // Out of the watchdog's job, which ends everything in it when the old version ends.
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB,
                        block.data(), nullptr, &startup, &process)) {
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

// The running executable's permission bits (no set-user-ID, set-group-ID or sticky bit) with
// execute added for everyone; 0755 when they cannot be read.
fs::perms new_permissions(const fs::path& previous) {
    std::error_code ec;
    const fs::perms old = fs::status(previous, ec).permissions();
    const fs::perms bits = ec ? static_cast<fs::perms>(0755) : (old & fs::perms::all);
    return bits | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
}

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Copies `from` to a file created anew at `to` with `mode`, synced to disk.
void copy_synced(const fs::path& from, const fs::path& to, fs::perms mode) {
    struct stat info {};
    std::string error_text;
    const int in = open_regular_file(from, O_RDONLY | O_NOFOLLOW, info, error_text);
    if (in < 0) {
        throw std::runtime_error("could not open the download: " + error_text);
    }
    // Only a file of our own is installed, whatever a shared temporary folder allows others.
    if (info.st_uid != ::geteuid()) {
        ::close(in);
        throw std::system_error(EPERM, std::generic_category(),
                                "the download is not a file of this user");
    }
    ::unlink(to.c_str());  // a leftover of an interrupted update
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto failure = errno_error("could not create " + to.string());
        ::close(in);
        throw failure;
    }
    bool ok = true;
    char buffer[65536];
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t written =
                ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            ok = written >= 0 || errno == EINTR;
            done += written > 0 ? written : 0;
        }
    }
    ok = ok && ::fchmod(out, static_cast<mode_t>(mode)) == 0 && ::fsync(out) == 0;
    int error = ok ? 0 : errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(to.c_str());
        throw std::system_error(error, std::generic_category(), "could not write " + to.string());
    }
}
#endif

// Renames the running executable to `old`, then the staged copy to its name: the only way on
// Windows, where a running executable can be renamed but not replaced.
void rename_in_two_steps(const fs::path& staged, const fs::path& exe, const fs::path& old) {
    std::error_code ignored;
    try {
        fs::rename(exe, old);
    } catch (...) {
        fs::remove(staged, ignored);
        throw;
    }
    try {
        fs::rename(staged, exe);
    } catch (const fs::filesystem_error& e) {
        fs::rename(old, exe);
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
}

// Moves the staged copy over the executable and keeps the previous version as `old`. A failure
// of the first step reaches the caller as the file system's error; every later one is undone.
void put_in_place(const fs::path& staged, const fs::path& exe, const fs::path& old) {
#ifdef _WIN32
    rename_in_two_steps(staged, exe, old);
#else
    // The name always points at a whole program: a second name for the running one first,
    // then the new one over it in one step.
    std::error_code ignored;
    if (::link(exe.c_str(), old.c_str()) != 0) {
        const int failure = errno;
        if (failure == EPERM || failure == EOPNOTSUPP) {  // no hard links here (FAT)
            rename_in_two_steps(staged, exe, old);
            return;
        }
        fs::remove(staged, ignored);
        throw fs::filesystem_error("could not keep the previous version", exe, old,
                                   std::error_code(failure, std::generic_category()));
    }
    try {
        fs::rename(staged, exe);
    } catch (const fs::filesystem_error& e) {
        fs::remove(old, ignored);
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
#endif
}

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

void discard_download(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    const fs::path folder = file.parent_path();
    if (path_text(folder.filename()).starts_with(DOWNLOAD_PREFIX)) {
        fs::remove(folder, ignored);  // only when empty
    }
}

namespace {

// Whether an entry of the shared temporary folder belongs to this user. The temporary folder
// of a Windows user is the user's own.
bool owned_by_me(const fs::path& entry) {
#ifdef _WIN32
    (void)entry;
    return true;
#else
    struct stat info {};
    return ::lstat(entry.c_str(), &info) == 0 && info.st_uid == ::getuid();
#endif
}

// Downloads that an interrupted run left in the temporary folder (up to 300 MB each).
void remove_stale_downloads() {
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (!path_text(entry.filename()).starts_with(DOWNLOAD_PREFIX) || !owned_by_me(entry)) {
            continue;
        }
        std::error_code failed;
        fs::remove_all(entry, failed);  // never follows a symbolic link
        if (!failed) {
            log().info("Removed a leftover update download: {}", loggable(path_text(entry)));
        }
    }
}

}  // namespace

void cleanup_old() {
    if (!is_frozen()) {
        return;
    }
    remove_stale_downloads();
    const fs::path exe = current_exe();
    std::error_code ec;
    fs::remove(with_suffix(exe, ".new"), ec);  // a copy an interrupted swap left behind
    const fs::path old = with_suffix(exe, ".old");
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
    struct Discard {
        const fs::path& file;
        ~Discard() { discard_download(file); }
    } const discard{new_file};
    if (!is_frozen()) {
        throw UpdateError("Automatic replacement is not supported when running from source.");
    }
    const fs::path exe = current_exe();
    const fs::path old = with_suffix(exe, ".old");
    const fs::path staged = with_suffix(exe, ".new");
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(old, ec))) {
            fs::remove(old);
        }
    } catch (const fs::filesystem_error& e) {
        fail_with("Could not remove the previous version file: ", e);
    }
    try {
#ifdef _WIN32
        copy_synced(new_file, staged);
#else
        copy_synced(new_file, staged, new_permissions(exe));
#endif
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
    put_in_place(staged, exe, old);

    try {
        auto env = _clean_child_env();
#ifdef _WIN32
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(GetCurrentProcessId());
#else
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(getpid());
#endif
        start_detached(exe, env);
    } catch (const std::exception& e) {
#ifdef _WIN32
        fs::rename(exe, staged);
        fs::rename(old, exe);
        std::error_code ignored;
        fs::remove(staged, ignored);
#else
        fs::rename(old, exe);  // the previous version back in one step
#endif
        fail_with("Could not start the new version: ", e);
    }
    log().info("Update applied. Starting the new process and exiting.");
}

}  // namespace corvell
