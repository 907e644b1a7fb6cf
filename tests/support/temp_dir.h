#pragma once

// Temporary folders that go with everything in them, and reading a file whole.

#ifndef _WIN32
#include <stdlib.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corvell::test {

#ifdef _WIN32
// A new folder under the system's temporary folder, with a random name.
inline std::filesystem::path make_temp_folder() {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937 random(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "corvell-test-";
        for (int n = 0; n < 6; ++n) {
            name += letters[random() % (sizeof letters - 1)];
        }
        const fs::path folder = fs::temp_directory_path() / name;
        std::error_code ec;
        if (fs::create_directory(folder, ec)) {
            return folder;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}
#else
inline std::filesystem::path make_temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvell-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() : _path(make_temp_folder()) {}
    // Folders a test locked are opened again first, so that all of it goes.
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        const auto unlock = [&](const fs::path& folder) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        };
        unlock(_path);
        for (auto entry = fs::recursive_directory_iterator(_path, ignored);
             entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
            if (!entry->is_symlink(ignored) && entry->is_directory(ignored)) {
                unlock(entry->path());
            }
        }
        fs::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // Writes `content` to the relative path `name`, creating folders on the way.
    std::filesystem::path write(const std::filesystem::path& name,
                                std::string_view content = {}) const {
        const auto file = _path / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path _path;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

}  // namespace corvell::test
