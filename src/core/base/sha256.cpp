/*
 * Computes SHA-256 digests through an OpenSSL context; file_sha256 feeds a file to it in chunks,
 * so memory use does not grow with the file.
 */
#include "sha256.h"

#include <fstream>

#include <openssl/evp.h>

namespace corvell {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 262'144;

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(_context.get(), data.data(), data.size());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_context.get(), digest, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        constexpr char digits[] = "0123456789abcdef";
        // High half first: the byte 0xA7 becomes "a7".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 digest;
    std::string chunk(READ_CHUNK_BYTES, '\0');
    // A short last read fails but still delivers bytes, hence the gcount test: 300,000 bytes
    // arrive as 262,144 and then 37,856.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end is not bad(); a read error is, and gives no digest of partial content.
    return in.bad() ? std::string() : digest.hex();
}

}  // namespace corvell
