#include "updater.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which curl's headers would otherwise follow

#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/fmt/fmt.h>
#include <nlohmann/json.hpp>

#include "file_text.h"
#include "logging.h"
#include "version.h"

namespace corvell {

namespace {

using nlohmann::json;

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

constexpr long MAX_REDIRECTS = 10;
// A manifest is small: a server that takes longer than this to send it is not serving it.
constexpr std::chrono::seconds MANIFEST_LONGEST{120};

std::chrono::milliseconds seconds_of(double timeout) {
    return std::chrono::milliseconds(std::lround(std::max(0.0, timeout) * 1000));
}

void global_init() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What one GET hands to its receiver, and the receiver's failure if it threw: exceptions
// must not cross libcurl's C frames, so they are caught here and thrown again afterwards.
// `received` says whether any of the body reached the receiver: a GET is tried again only
// before that.
struct Transfer {
    const std::function<void(std::string_view)>& receive;
    std::exception_ptr failure;
    bool received = false;
};

std::size_t receive_data(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto& t = *static_cast<Transfer*>(transfer);
    t.received = true;
    try {
        t.receive(std::string_view(data, size * count));
    } catch (...) {
        t.failure = std::current_exception();
        return 0;  // makes libcurl stop the transfer
    }
    return size * count;
}

// Whether `text` is PEM holding at least one certificate and nothing broken: libcurl refuses
// a whole bundle for one bad block, and every check would then fail.
bool clean_pem_certificates(const std::string& text) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!in || text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    ERR_clear_error();
    int certificates = 0;
    while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++certificates;
    }
    // The read that ends the loop must fail for want of another block, not on a broken one.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return certificates > 0 && clean_end;
}

// The certificates of the file that CURL_CA_BUNDLE names, trusted besides the system's own.
// A file that cannot be used is reported once; the system's certificates then serve alone.
// Empty when there is none to use.
std::string extra_ca_certificates() {
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    if (bundle == nullptr || *bundle == '\0') {
        return {};
    }
    std::string error;
    auto text = read_text_file(text_path(bundle), error);
    if (text && !clean_pem_certificates(*text)) {
        text.reset();
        error = "not a clean PEM file of certificates";
    }
    if (!text) {
        static std::once_flag reported;
        std::call_once(reported, [&] {
            log().warn(
                "CURL_CA_BUNDLE names a file that cannot be used ({}: {}); using the "
                "system's certificates.",
                loggable(bundle), loggable(error));
        });
        return {};
    }
    return std::move(*text);
}

#ifndef _WIN32
// Points `handle` at the system's bundle of trusted certificates. The shipped libcurl knows
// none (each distribution keeps it elsewhere); Debian's own knows Debian's place.
void trust_system_certificates(CURL* handle) {
    char* built_in = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &built_in);
    const auto bundle = _system_ca_bundle(built_in != nullptr ? built_in : "");
    if (!bundle) {
        static std::once_flag reported;
        std::call_once(reported, [] {
            log().warn(
                "No bundle of trusted certificates was found in the usual places ({}); update "
                "checks cannot verify the server.",
                fmt::join(SYSTEM_CA_BUNDLES, ", "));
        });
        return;
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle->c_str());
}
#endif

// A transfer beyond its limits of speed or time.
class OverTime : public HttpError {
public:
    using HttpError::HttpError;
};

std::string duration_text(std::chrono::seconds duration) {
    const auto count = duration.count();
    return count % 60 == 0 && count >= 120 ? std::to_string(count / 60) + " minutes"
                                           : std::to_string(count) + " s";
}

// How long one GET may take: `connect` for the connection, then at least `floor_bytes` a
// second over every `floor_window`, and `longest` in all.
struct GetLimits {
    std::chrono::milliseconds connect;
    long floor_bytes;
    std::chrono::seconds floor_window;
    std::chrono::seconds longest;
};

// One HTTPS GET; the body, decoded, goes to `receive` piece by piece. Certificates and host
// names are always verified; redirects are followed to https addresses only. A transport
// failure, a status from 400 to 599 or a redirect without an address throws HttpError with
// libcurl's description; going beyond `limits` throws UpdateError.
//
// The server is verified with the system's certificates first and, only when that refuses its
// certificate and CURL_CA_BUNDLE names a usable bundle, once more with that bundle's alone.
// libcurl cannot add certificates to the system's: a CA blob or file replaces them, in the
// OpenSSL back-end and in Schannel alike.
void get(const std::string& url, const GetLimits& limits,
         const std::function<void(std::string_view)>& receive) {
    global_init();
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const auto& [name, value] : HTTP_HEADERS) {
        const std::string line = std::string(name) + ": " + std::string(value);
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    Transfer transfer{receive, nullptr};
    char error[CURL_ERROR_SIZE] = "";
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.floor_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.floor_window.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.longest.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);      // statuses 400 to 599 are failures
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
#ifndef _WIN32
    trust_system_certificates(h);
#endif
    const std::string extra_certificates = extra_ca_certificates();
    const auto begun = std::chrono::steady_clock::now();
    CURLcode result = curl_easy_perform(h);
    std::string refused;  // why the system's certificates refused the server, when they did
    // A refused certificate ends the transfer in the TLS handshake of the address or of a
    // redirect, before any body; `received` keeps a second body from following a first.
    if (result == CURLE_PEER_FAILED_VERIFICATION && !extra_certificates.empty() &&
        !transfer.received) {
        refused = *error != '\0' ? error : curl_easy_strerror(result);
        curl_blob blob{const_cast<char*>(extra_certificates.data()), extra_certificates.size(),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        // `longest` bounds the GET, not each try; 0 would mean no bound at all.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begun);
        const auto left = std::max(std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(limits.longest) - spent);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        error[0] = '\0';
        result = curl_easy_perform(h);
    }
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    // libcurl's own words tell its time limits apart (the connection's says "Connection").
    if (result == CURLE_OPERATION_TIMEDOUT &&
        std::string_view(error).starts_with("Operation timed out")) {
        throw OverTime("it took longer than " + duration_text(limits.longest));
    }
    if (result == CURLE_OPERATION_TIMEDOUT && limits.floor_bytes > 1 &&
        std::string_view(error).starts_with("Operation too slow")) {
        throw OverTime("it was slower than " + std::to_string(limits.floor_bytes) +
                       " bytes a second for " + duration_text(limits.floor_window));
    }
    if (result != CURLE_OK) {
        const std::string reason = *error != '\0' ? error : curl_easy_strerror(result);
        // Refused by both: the shop's administrator needs both reasons.
        throw HttpError(result == CURLE_PEER_FAILED_VERIFICATION && !refused.empty()
                            ? refused + "; with the certificates of CURL_CA_BUNDLE: " + reason
                            : reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {  // a redirect that names no address: no body of ours
        throw HttpError("The server answered " + std::to_string(status) +
                        " without an address to follow");
    }
}

// The host name of an address as libcurl reads it: lower case, without user information or
// port. Empty when there is none.
std::string host_of(const std::string& url) {
    const std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    char* host = nullptr;
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    std::string text = ascii_lower(host);
    curl_free(host);
    return text;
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
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const auto value = alphabet.find(text[i]);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if ((bits & ((1U << count) - 1)) != 0) {  // bits left over must be zero
        return std::nullopt;
    }
    return out;
}

bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The executable each platform installs: its file suffix and its leading bytes.
struct PlatformBinary {
    std::string_view suffix;
    std::string_view magic;
    std::string_view magic_label;
};

const PlatformBinary* _PLATFORM_BINARY(const std::string& platform) {
    static const PlatformBinary windows{".exe", "MZ", "a Windows executable"};
    static const PlatformBinary linux_binary{"",
                                             "\x7F"
                                             "ELF",
                                             "a Linux executable"};
    if (platform == "windows") {
        return &windows;
    }
    return platform == "linux" ? &linux_binary : nullptr;
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view data) {
        EVP_DigestUpdate(context_.get(), data.data(), data.size());
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            constexpr char digits[] = "0123456789abcdef";
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0xF];
        }
        return text;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The download file, created new in a private folder, readable and writable by its owner only.
std::pair<std::filesystem::path, File> create_download_file(std::string_view suffix) {
    const std::filesystem::path folder = create_download_folder();
    const std::filesystem::path path = folder / (folder.filename().string() + std::string(suffix));
#ifdef _WIN32
    File file(_wfopen(path.c_str(), L"wbx"));
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    File file(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
    if (fd >= 0 && !file) {
        ::close(fd);
    }
#endif
    if (!file) {
        const std::error_code failure(errno, std::generic_category());
        discard_download(path);
        throw std::filesystem::filesystem_error("could not create the download file", path,
                                                failure);
    }
    return {path, std::move(file)};
}

// A GET whose limits of speed and time end the update: those are UpdateErrors.
void get_or_give_up(const std::string& url, const GetLimits& limits,
                    const std::function<void(std::string_view)>& receive) {
    try {
        get(url, limits, receive);
    } catch (const OverTime& e) {
        std::throw_with_nested(
            UpdateError(std::string("The download was given up: ") + e.what() + "."));
    }
}

bool starts_with(const std::filesystem::path& path, std::string_view magic) {
    std::string head(magic.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

}  // namespace

std::optional<std::filesystem::path> _system_ca_bundle(std::string_view built_in,
                                                       const std::filesystem::path& root) {
    const auto found = [&](std::string_view bundle) -> std::optional<std::filesystem::path> {
        const auto path = root / std::filesystem::path(bundle).relative_path();
        std::error_code error;
        if (bundle.empty() || !std::filesystem::is_regular_file(path, error)) {
            return std::nullopt;
        }
        return path;
    };
    if (auto bundle = found(built_in)) {
        return bundle;
    }
    for (const std::string_view bundle : SYSTEM_CA_BUNDLES) {
        if (auto path = found(bundle)) {
            return path;
        }
    }
    return std::nullopt;
}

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
        const auto end = keys.find_first_of(" \t\n;");
        const std::string_view key = keys.substr(0, end);
        keys = end == std::string_view::npos ? std::string_view() : keys.substr(end + 1);
        if (auto raw = base64_decode(key); raw && raw->size() == ED25519_KEY_BYTES) {
            decoded.push_back(std::move(*raw));
        }
    }
    return decoded;
}

std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256) {
    return fmt::format(
        "Corvell update statement 1\nproduct: {}\nplatform: {}\nversion: {}\nsha256: {}\n", KIND,
        platform, version, sha256);
}

bool signed_by(std::string_view statement, std::string_view signature,
               const std::vector<std::string>& keys) {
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
        return public_key && context &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) ==
                   1 &&
               EVP_DigestVerify(
                   context.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                   reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
    });
}

std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout,
                                const std::string& platform) {
    if (manifest_url.empty()) {
        return std::nullopt;
    }
    if (!starts_with_https(manifest_url)) {
        throw UpdateError("The update URL must use https.");
    }
    std::string body;
    try {
        const GetLimits limits{seconds_of(timeout), 1,
                               std::chrono::seconds(std::max(1L, std::lround(std::ceil(timeout)))),
                               MANIFEST_LONGEST};
        get(manifest_url, limits, [&](std::string_view data) {
            if (body.size() + data.size() > MAX_MANIFEST_BYTES) {
                throw HttpError("the manifest is larger than " +
                                std::to_string(MAX_MANIFEST_BYTES) + " bytes");
            }
            body.append(data);
        });
    } catch (const HttpError& e) {
        std::throw_with_nested(
            UpdateError(std::string("Could not read the update manifest: ") + e.what()));
    }
    return _read_manifest(body, manifest_url, platform);
}

std::optional<UpdateInfo> _read_manifest(std::string_view body, const std::string& manifest_url,
                                         const std::string& platform, std::string_view current,
                                         const std::vector<std::string>& keys) {
    json manifest;
    try {
        manifest = parse_json<json>(body);
    } catch (const json::exception& e) {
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
    const std::string host = host_of(url);
    if (host.empty() || host != host_of(manifest_url)) {
        throw UpdateError("The download URL points to a different host than the manifest.");
    }
    if (!is_digest(sha256)) {
        throw UpdateError("The sha256 value is malformed.");
    }
    if (!keys.empty() && !signed_by(signed_statement(platform, version, sha256),
                                    trim(text_of(*build, "signature")), keys)) {
        throw UpdateError("The update is not signed by the maker.");
    }
    const auto notes = manifest.find("notes");
    return UpdateInfo{version, url, sha256,
                      notes == manifest.end() ? ""
                      : notes->is_string()
                          ? notes->get<std::string>()
                          : notes->dump(-1, ' ', false, json::error_handler_t::replace),
                      platform};
}

std::filesystem::path download(const UpdateInfo& info, double timeout,
                               const DownloadLimits& limits) {
    const PlatformBinary* binary =
        _PLATFORM_BINARY(info.platform.empty() ? platform_key() : info.platform);
    auto created = create_download_file(binary != nullptr ? binary->suffix : "");
    const std::filesystem::path path = std::move(created.first);
    File file = std::move(created.second);
    try {
        Sha256 digest;
        std::uint64_t total = 0;
        std::string chunk;
        chunk.reserve(DOWNLOAD_CHUNK_BYTES);
        const auto write_chunk = [&] {
            if (chunk.empty()) {
                return;
            }
            total += chunk.size();
            if (total > MAX_DOWNLOAD_BYTES) {
                throw UpdateError("The file is unexpectedly large. Aborting.");
            }
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                throw std::filesystem::filesystem_error(
                    "could not write the download", path,
                    std::error_code(errno, std::generic_category()));
            }
            digest.update(chunk);
            chunk.clear();
        };
        const GetLimits get_limits{seconds_of(timeout), limits.floor_bytes_per_second,
                                   limits.floor_window, limits.longest};
        get_or_give_up(info.url, get_limits, [&](std::string_view data) {
            while (!data.empty()) {
                const std::size_t take = std::min(DOWNLOAD_CHUNK_BYTES - chunk.size(), data.size());
                chunk.append(data.substr(0, take));
                data.remove_prefix(take);
                if (chunk.size() == DOWNLOAD_CHUNK_BYTES) {
                    write_chunk();
                }
            }
        });
        write_chunk();
        if (std::fclose(file.release()) != 0) {
            throw std::filesystem::filesystem_error(
                "could not write the download", path,
                std::error_code(errno, std::generic_category()));
        }
        const std::string actual = digest.hex();
        if (actual != info.sha256) {
            throw UpdateError(
                "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
                "installed.\n  expected: " +
                info.sha256 + "\n  actual:   " + actual);
        }
        if (binary != nullptr && !starts_with(path, binary->magic)) {
            throw UpdateError("The downloaded file is not " + std::string(binary->magic_label) +
                              ".");
        }
        return path;
    } catch (...) {
        file.reset();
        discard_download(path);
        throw;
    }
}

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 digest;
    std::string chunk(DOWNLOAD_CHUNK_BYTES, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    return in.bad() ? std::string() : digest.hex();
}

}  // namespace corvell
