/*
 * Looks up over HTTPS whether a manifest offers a newer build and fetches that build into a
 * temporary file. check gathers the manifest body through get and hands it to _read_manifest,
 * whose UpdateInfo carries the address and digest that download then works from. Both requests
 * share get, which passes decoded pieces to a callback; an exception thrown there stops the
 * transfer and reaches get's caller unchanged. download hashes the bytes as it writes them and
 * returns the path after the digest and, for known platforms, the leading bytes match; any
 * exception on the way discards the file.
 */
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
#include <random>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which curl's headers would otherwise follow
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <curl/curl.h>
#include <openssl/evp.h>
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

// A long because curl_easy_setopt is variadic and reads numeric options as long; a plain int could
// be misread. The 1L literals in get have the same reason.
constexpr long MAX_REDIRECTS = 10;

// The static initialiser runs once, even when several threads arrive together, so libcurl's global
// set-up precedes the first handle and is not repeated.
void global_init() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

// Overload resolution picks the cleanup function by pointer type, so one deleter serves the easy
// handle, the header list and the parsed address.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What one GET hands to its receiver, and the receiver's failure if it threw: exceptions
// must not cross libcurl's C frames, so they are caught here and thrown again afterwards.
struct Transfer {
    // A reference, so the callable must outlive the transfer; get's own parameter does, since
    // curl_easy_perform returns before get does.
    const std::function<void(std::string_view)>& receive;
    std::exception_ptr failure;
};

std::size_t receive_data(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto& t = *static_cast<Transfer*>(transfer);
    try {
        t.receive(std::string_view(data, size * count));
    } catch (...) {
        // Kept for get, which rethrows it after curl_easy_perform has returned and libcurl's
        // frames are gone.
        t.failure = std::current_exception();
        return 0;  // makes libcurl stop the transfer
    }
    return size * count;
}

// The certificates of the file that CURL_CA_BUNDLE names, trusted besides the system's own.
// A file that cannot be read is reported once; the system's certificates then serve alone.
std::string extra_ca_certificates() {
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    // An empty variable counts as unset and gives no warning.
    if (bundle == nullptr || *bundle == '\0') {
        return {};
    }
    std::string error;
    auto text = read_text_file(text_path(bundle), error);
    if (!text) {
        // The flag is shared by all calls: after the first unreadable file, later failures stay
        // silent, even for a different file name.
        static std::once_flag reported;
        std::call_once(reported, [&] {
            log().warn(
                "CURL_CA_BUNDLE names a file that cannot be read ({}: {}); using the "
                "system's certificates.",
                loggable(bundle), loggable(error));
        });
        return {};
    }
    return std::move(*text);
}

// One HTTPS GET; the body, decoded, goes to `receive` piece by piece. Certificates and host
// names are always verified; redirects are followed to https addresses only. A transport
// failure or a status from 400 to 599 throws HttpError with libcurl's description.
void get(const std::string& url, double timeout,
         const std::function<void(std::string_view)>& receive) {
    global_init();
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const auto& [name, value] : HTTP_HEADERS) {
        const std::string line = std::string(name) + ": " + std::string(value);
        // curl_slist_append takes the current head and returns the head of the extended list, so
        // ownership is given up for the call and taken back from its result. libcurl does not copy
        // the list; it has to live until the transfer ends.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // The low-speed time takes whole seconds, and 0 would switch the check off. Rounding up with a
    // minimum of 1 avoids that: 0.2 becomes 1 and 2.5 becomes 3, while the connection limit below
    // keeps milliseconds (2500 for 2.5).
    const long seconds = std::max(1L, static_cast<long>(std::ceil(timeout)));
    Transfer transfer{receive, nullptr};
    char error[CURL_ERROR_SIZE] = "";
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);  // no byte for `timeout`: give up
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);      // statuses 400 to 599 are failures
    // Signals affect the whole process; without them libcurl can enforce its timeouts from a
    // worker thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Declared at function level because the blob below is not copied: libcurl reads these bytes
    // during curl_easy_perform, so the string must still exist then.
    const std::string extra_certificates = extra_ca_certificates();
    if (!extra_certificates.empty()) {
        curl_blob blob{const_cast<char*>(extra_certificates.data()), extra_certificates.size(),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);  // added to the system's roots
    }
    const CURLcode result = curl_easy_perform(h);
    // Tested before the result code: a throwing receiver also makes libcurl report a write error,
    // which would hide the real cause.
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (result != CURLE_OK) {
        // The error buffer has the more specific text but may be left empty; the general
        // description of the code then stands in.
        throw HttpError(*error != '\0' ? error : curl_easy_strerror(result));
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
    // Copied before curl_free, as libcurl allocated the host text and the caller has to release
    // it.
    std::string text = ascii_lower(host);
    curl_free(host);
    return text;
}

// A value that should be text: a number reads as its decimal text; null, a truth value, an
// object or an array as "-", which is no version, no address and no digest. Absent: "".
std::string text_of(const json& object, const char* key) {
    // A number is written back from its parsed value, not its original spelling: an unquoted 1.10
    // comes out as "1.1".
    const auto found = object.find(key);
    if (found == object.end()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->is_number() ? found->dump() : "-";
}

// Accepts lower case only, because download compares the value as text with Sha256::hex, which
// writes lower case. 64 digits are the 32 bytes of a SHA-256 digest.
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

// Returns a pointer to a static entry, valid for the whole run, or null for other platforms. On
// null, download gives the file no suffix and skips the test of the leading bytes.
const PlatformBinary* _PLATFORM_BINARY(const std::string& platform) {
    static const PlatformBinary windows{".exe", "MZ", "a Windows executable"};
    // The literal is split because E and F are hexadecimal digits: written in one piece, the
    // escape \x7F would swallow the E that follows.
    static const PlatformBinary linux_binary{"",
                                             "\x7F"
                                             "ELF",
                                             "a Linux executable"};
    if (platform == "windows") {
        return &windows;
    }
    return platform == "linux" ? &linux_binary : nullptr;
}

// A running SHA-256: update may be called any number of times with consecutive pieces, then hex
// once. hex finalises the context, so no update may follow it.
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
            // High half first, then low half: the byte 0xA7 becomes "a7". The 32 bytes give 64
            // characters.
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

// A new folder in the temporary folder that only its owner can enter, so that nobody else can
// swap the file between its check and its installation.
std::filesystem::path create_private_folder() {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        // CreateDirectoryW refuses a name that exists, so a folder somebody else made is never
        // taken over. A collision draws new random numbers, up to 101 attempts in all; any other
        // error ends the loop at once.
        const auto folder =
            std::filesystem::temp_directory_path() /
            (std::string(DOWNLOAD_PREFIX) + std::to_string(random()) + std::to_string(random()));
        if (CreateDirectoryW(folder.c_str(), nullptr)) {  // the user's own temporary folder
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
            throw std::filesystem::filesystem_error(
                "could not create the download folder", folder,
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(DOWNLOAD_PREFIX) + "XXXXXX"))
            .string();
    // mkdtemp replaces the six X characters in place, so after success pattern holds the real
    // folder name. That is why it needs a writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
        throw std::filesystem::filesystem_error("could not create the download folder", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    return pattern;
#endif
}

// The download file, created new in a private folder, readable and writable by its owner only.
std::pair<std::filesystem::path, File> create_download_file(std::string_view suffix) {
    const std::filesystem::path folder = create_private_folder();
    // The file repeats its folder's name: a folder mediaplayer_update_12 would hold
    // mediaplayer_update_12.exe for the suffix ".exe".
    const std::filesystem::path path = folder / (folder.filename().string() + std::string(suffix));
#ifdef _WIN32
    File file(_wfopen(path.c_str(), L"wbx"));
#else
    // O_EXCL fails if the name already exists, so the file is really new, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile. The "x" in the Windows mode also demands a new
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    File file(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
    // When fdopen fails, no FILE owns the descriptor, so it has to be closed by hand.
    if (fd >= 0 && !file) {
        ::close(fd);
    }
#endif
    if (!file) {
        // errno is saved first, since removing the folder may overwrite it. The removal's own
        // error is dropped so that the original one is reported.
        const std::error_code failure(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);
        throw std::filesystem::filesystem_error("could not create the download file", path,
                                                failure);
    }
    return {path, std::move(file)};
}

// Reads just as many bytes as magic has. A file that is shorter or cannot be opened yields a
// smaller count and so does not match.
bool starts_with(const std::filesystem::path& path, std::string_view magic) {
    std::string head(magic.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

}  // namespace

// Chosen when the program is compiled. The result doubles as the key looked up in the manifest and
// the name _PLATFORM_BINARY knows.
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
        get(manifest_url, timeout, [&](std::string_view data) {
            // Tested before appending, so body never grows past the limit; a body of exactly
            // 1,048,576 bytes still passes. The exception travels through receive_data and get to
            // the handler below, which wraps it like a transport failure.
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
                                         const std::string& platform) {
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
    // Comes before the build is examined, so a manifest that offers nothing newer returns quietly
    // even if its download details are incomplete or malformed.
    if (!is_newer(version)) {
        return std::nullopt;
    }

    const json* build = nullptr;
    // An entry that is not an object counts as absent: Windows then falls back to the top level,
    // other platforms get no update. build points into manifest, which must stay alive and
    // unchanged while it is used.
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
    // The empty test matters because two addresses that libcurl cannot parse would both give ""
    // and compare equal. host_of drops the port, so a different port on the same host is accepted.
    if (host.empty() || host != host_of(manifest_url)) {
        throw UpdateError("The download URL points to a different host than the manifest.");
    }
    if (!is_digest(sha256)) {
        throw UpdateError("The sha256 value is malformed.");
    }
    // Read from the top level even when the build has its own entry. Notes that are not a string
    // are kept as compact JSON, so null becomes the text "null"; the replace handler substitutes
    // invalid UTF-8 where dump would otherwise throw.
    const auto notes = manifest.find("notes");
    return UpdateInfo{version, url, sha256,
                      notes == manifest.end() ? ""
                      : notes->is_string()
                          ? notes->get<std::string>()
                          : notes->dump(-1, ' ', false, json::error_handler_t::replace),
                      platform};
}

std::filesystem::path download(const UpdateInfo& info, double timeout) {
    const PlatformBinary* binary =
        _PLATFORM_BINARY(info.platform.empty() ? platform_key() : info.platform);
    auto created = create_download_file(binary != nullptr ? binary->suffix : "");
    const std::filesystem::path path = std::move(created.first);
    // Moved out of the pair so that the handler at the end can close the file before deleting it.
    File file = std::move(created.second);
    try {
        Sha256 digest;
        std::uint64_t total = 0;
        std::string chunk;
        chunk.reserve(DOWNLOAD_CHUNK_BYTES);
        // Writes and hashes the collected chunk, then empties it. The size is tested before
        // writing, so the file never exceeds the limit: 314,572,800 bytes are exactly 1,200 full
        // chunks, and one byte more throws.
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
        get(info.url, timeout, [&](std::string_view data) {
            while (!data.empty()) {
                // Takes no more than the chunk has room for; the loop carries on with the rest.
                // With 262,000 bytes collected and 16,384 arriving, 144 complete the chunk, it is
                // written, and 16,240 start the next one.
                const std::size_t take = std::min(DOWNLOAD_CHUNK_BYTES - chunk.size(), data.size());
                chunk.append(data.substr(0, take));
                data.remove_prefix(take);
                if (chunk.size() == DOWNLOAD_CHUNK_BYTES) {
                    write_chunk();
                }
            }
        });
        // The last chunk is usually not full, so the callback has not written it yet; without this
        // call the end of the file would be lost.
        write_chunk();
        // fclose flushes buffered data, so a full disk may show only here. release gives up
        // ownership first, because the stream must not be closed a second time even when fclose
        // fails.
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
        // Has to follow the fclose above: starts_with opens the path anew and would miss bytes
        // still in the buffer.
        if (binary != nullptr && !starts_with(path, binary->magic)) {
            throw UpdateError("The downloaded file is not " + std::string(binary->magic_label) +
                              ".");
        }
        return path;
    } catch (...) {
        // Closed before the removal, since Windows does not delete a file that this stream still
        // holds open. After a completed fclose the pointer is already empty and this does nothing.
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
    // The last read usually comes up short and sets the fail state, yet its bytes count, hence the
    // gcount test. A file of 300,000 bytes gives 262,144, then 37,856, then 0, which ends the
    // loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    // bad marks a read error, unlike the normal end of the file, so a partial digest is not
    // returned. An empty file yields the digest of no bytes, not an empty string.
    return in.bad() ? std::string() : digest.hex();
}

}  // namespace corvell
