/*
 * Turns a manifest's JSON text into an offer, nothing, or an UpdateError, and checks the maker's
 * signature on the way. read_manifest runs the checks in order: JSON shape, version, build for the
 * platform, address, digest, signature. An offer that is not newer ends the reading early, so
 * faults in its build go unreported. Fields other than the notes are read through text_of, so a
 * value of the wrong type fails a later check instead of throwing from the JSON library. Keys and
 * signatures share one strict base64 decoder, and nothing is kept between calls but the logger.
 */
#include "update_manifest.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>
#include <spdlog/fmt/fmt.h>
#include <nlohmann/json.hpp>

#include "file_text.h"
#include "https_get.h"
#include "logging.h"

namespace corvell {

namespace {

using nlohmann::json;

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

// A value that should be text: a number reads as its decimal text; null, a truth value, an
// object or an array as "-", which is no version, no address and no digest. Absent: "".
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    // A number loses its spelling when it is parsed: an unquoted 1.10 comes out as "1.1", so such
    // a version has to be a string in the manifest.
    return found->is_number() ? found->dump() : "-";
}

constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Strict base64 (RFC 4648, with padding): anything else is no value at all.
std::optional<std::string> base64_decode(std::string_view text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) {
        return std::nullopt;
    }
    // Only '=' at the very end counts as padding. One further in is not in the alphabet and fails
    // the search below, so "====" is refused at its first character.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const auto value = alphabet.find(text[i]);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        // Each character adds six bits and a byte leaves as soon as eight are waiting. For "TWE="
        // the values 19, 22 and 4 give 'M' with four bits over, then 'a' with two over. Bits
        // already written drift up and out of the 32-bit word, which the 0xFF mask makes harmless.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // One '=' leaves two bits over and two leave four. Without this test "TWE=" and "TWF=" would
    // both decode to "Ma", and one value would have several spellings.
    if ((bits & ((1U << count) - 1)) != 0) {  // bits left over must be zero
        return std::nullopt;
    }
    return out;
}

// Upper-case digits fail here, so read_manifest lowers the digest before it asks.
bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string platform_key() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "unknown";
#endif
}

std::vector<std::string> decode_keys(std::string_view keys) {
    std::vector<std::string> decoded;
    while (!keys.empty()) {
        // Two separators in a row give an empty key, which base64_decode refuses, so stray blanks
        // and line ends do no harm. After the last key `end` is npos: substr takes the rest and
        // the loop ends.
        const auto end = keys.find_first_of(" \t\n;");
        const std::string_view key = keys.substr(0, end);
        keys = end == std::string_view::npos ? std::string_view() : keys.substr(end + 1);
        // The length is checked after decoding: 32 bytes are 44 characters with one '='.
        if (auto raw = base64_decode(key); raw && raw->size() == ED25519_KEY_BYTES) {
            decoded.push_back(std::move(*raw));
        }
    }
    return decoded;
}

// The signature covers these exact bytes, the last newline included. Changing a word, the order or
// the spacing makes signatures over the earlier text fail.
std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256) {
    return fmt::format(
        "Corvell update statement 1\nproduct: {}\nplatform: {}\nversion: {}\nsha256: {}\n", KIND,
        platform, version, sha256);
}

bool signed_by(std::string_view statement, std::string_view signature,
               const std::vector<std::string>& keys) {
    // An absent signature arrives as empty text and is refused here, before a key is tried. The 64
    // bytes are 88 characters with two '='.
    const auto raw = base64_decode(signature);
    if (!raw || raw->size() != ED25519_SIGNATURE_BYTES) {
        return false;
    }
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        key.size()),
            EVP_PKEY_free);
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so no digest is named and the whole statement goes through
        // in one call. EVP_DigestVerify can answer with a negative number on an error, which would
        // count as true, hence the comparison with 1. A key that OpenSSL does not accept gives a
        // null pointer and simply does not match.
        return public_key && context &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) ==
                   1 &&
               EVP_DigestVerify(
                   context.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                   reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
    });
}

std::optional<UpdateInfo> read_manifest(std::string_view body, const std::string& manifest_url,
                                        const std::string& platform, std::string_view current,
                                        const std::vector<std::string>& keys) {
    json manifest;
    try {
        manifest = parse_json<json>(body);
    } catch (const json::exception& e) {
        // The JSON error stays nested inside, so a caller can still reach the cause.
        std::throw_with_nested(
            UpdateError(std::string("The manifest is not valid JSON: ") + e.what()));
    }
    if (!manifest.is_object()) {
        throw UpdateError("The manifest is not a JSON object.");
    }

    const std::string version(trim(text_of(manifest, "version")));
    if (version.empty()) {
        throw UpdateError("The manifest must contain a version.");
    }
    if (!is_newer(version, current)) {
        return std::nullopt;
    }

    // Points into `manifest` and copies nothing, so `manifest` must stay alive and unchanged while
    // the build is read.
    const json* build = nullptr;
    if (const auto entry = manifest.find(platform); entry != manifest.end() && entry->is_object()) {
        build = &*entry;
    } else if (platform == "windows") {
        build = &manifest;  // older manifests name the Windows build at the top level
    } else {
        log().info("Update {} exists but has no '{}' build in the manifest. Skipping.",
                   loggable(version), platform);
        return std::nullopt;
    }
    const std::string url(trim(text_of(*build, "url")));
    const std::string sha256 = ascii_lower(std::string(trim(text_of(*build, "sha256"))));
    if (url.empty() || sha256.empty()) {
        throw UpdateError("The manifest has no download info for " + platform + ".");
    }
    if (!starts_with_https(url)) {
        throw UpdateError("The download URL must use https.");
    }
    // An empty host is refused first, since two addresses without one would compare equal.
    const std::string host = host_of(url);
    if (host.empty() || host != host_of(manifest_url)) {
        throw UpdateError("The download URL points to a different host than the manifest.");
    }
    if (!is_digest(sha256)) {
        throw UpdateError("The sha256 value is malformed.");
    }
    // The statement is built from the platform asked for and the trimmed, lowered values, so the
    // signer must use the same forms. A signature for another platform, version or file does not
    // fit. The address and the notes are not part of it and can change without a new signature.
    if (!keys.empty() && !signed_by(signed_statement(platform, version, sha256),
                                    trim(text_of(*build, "signature")), keys)) {
        throw UpdateError("The update is not signed by the maker.");
    }
    const auto notes = manifest.find("notes");
    // Notes that are not a string are shown as compact JSON, so null reads "null". The replace
    // handler puts a substitute character for invalid UTF-8, where dump would otherwise throw and
    // lose the offer over its notes.
    return UpdateInfo{version, url, sha256,
                      notes == manifest.end() ? ""
                      : notes->is_string()
                          ? notes->get<std::string>()
                          : notes->dump(-1, ' ', false, json::error_handler_t::replace),
                      platform};
}

}  // namespace corvell
