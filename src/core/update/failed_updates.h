#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Versions that failed after an update, by SHA-256 digest, in "failed_updates.json" beside the
// settings: never installed again. Read and written on the update worker's thread, and by the
// watchdog of the previous version that an update's rollback put back.
namespace corvell {

std::filesystem::path failed_updates_path();
// The list keeps the latest MAX_REMEMBERED_FAILURES.
inline constexpr std::size_t MAX_REMEMBERED_FAILURES = 32;

bool failed_before(const std::string& sha256,
                   const std::filesystem::path& list = failed_updates_path());
// `version` may be empty where it is not known.
void remember_failed(const std::string& sha256, const std::string& version,
                     const std::filesystem::path& list = failed_updates_path());

}  // namespace corvell
