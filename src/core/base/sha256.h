#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// SHA-256 digests as lower-case hexadecimal, through OpenSSL. Any thread; a Sha256 is used by
// one thread at a time.
namespace corvell {

class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // The digest of everything given so far; the object is spent afterwards.
    std::string hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _context;
};

// The SHA-256 digest of a file; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace corvell
