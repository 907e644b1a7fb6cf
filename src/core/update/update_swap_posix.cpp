#include "update_swap.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"
#include "logging.h"
#include "updater.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// The running executable's permission bits (no set-user-ID, set-group-ID or sticky bit) with
// execute added for everyone; 0755 when they cannot be read.
fs::perms new_permissions(const fs::path& previous) {
    std::error_code ec;
    const fs::perms old = fs::status(previous, ec).permissions();
    const fs::perms bits = ec ? static_cast<fs::perms>(0755) : (old & fs::perms::all);
    return bits | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
}

}  // namespace

void stage_copy(const fs::path& from, const fs::path& staged, const fs::path& exe) {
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
    ::unlink(staged.c_str());  // a leftover of an interrupted update
    const int out =
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto failure = errno_error("could not create " + staged.string());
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
    ok = ok && ::fchmod(out, static_cast<mode_t>(new_permissions(exe))) == 0 && ::fsync(out) == 0;
    int error = ok ? 0 : errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(staged.c_str());
        throw std::system_error(error, std::generic_category(),
                                "could not write " + staged.string());
    }
}

// The name always points at a whole program: a second name for the running one first, then
// the new one over it in one step.
void put_in_place(const fs::path& staged, const fs::path& exe, const fs::path& old) {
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
}

void put_previous_back(const fs::path& exe, const fs::path& old, const fs::path&) {
    fs::rename(old, exe);  // in one step
}

void keep_failed_version(const fs::path& exe, const fs::path& failed) {
    if (::link(exe.c_str(), failed.c_str()) != 0) {
        get_logger("updater")->debug("Could not keep the failed version as {}: {}",
                                     path_text(failed), std::strerror(errno));
    }
}

}  // namespace corvell
