#include "updater.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <curl/curl.h>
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

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Throws `message` + `cause` as an UpdateError with the cause nested in it.
[[noreturn]] void fail_with_cause(const std::string& message, const std::string& cause) {
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(UpdateError(message + cause));
    }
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

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One HTTPS GET, its whole body decoded. Certificates and host names are always verified;
// redirects are followed to https addresses only. Throws UpdateError.
std::string fetch(const std::string& url, double timeout) {
    global_init();
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const auto& [name, value] : HTTP_HEADERS) {
        const std::string line = std::string(name) + ": " + std::string(value);
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    const long seconds = std::max(1L, static_cast<long>(std::ceil(timeout)));
    std::string body;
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
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    std::string extra_certificates;
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
        std::string ignored;
        extra_certificates = read_text_file(text_path(bundle), ignored).value_or("");
        curl_blob blob{extra_certificates.data(), extra_certificates.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);  // added to the system's roots
    }
    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        fail_with_cause("Could not read the update manifest: ",
                        *error != '\0' ? error : curl_easy_strerror(result));
    }
    return body;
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
    std::string text = lower(host);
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

std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout,
                                const std::string& platform) {
    if (manifest_url.empty()) {
        return std::nullopt;
    }
    if (!starts_with_https(manifest_url)) {
        throw UpdateError("The update URL must use https.");
    }
    const std::string body = fetch(manifest_url, timeout);
    json manifest;
    try {
        manifest = json::parse(body);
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
    if (!is_newer(version)) {
        return std::nullopt;
    }

    const json* build = nullptr;
    if (const auto entry = manifest.find(platform); entry != manifest.end() && entry->is_object()) {
        build = &*entry;
    } else if (platform == "windows") {
        build = &manifest;  // older manifests name the Windows build at the top level
    } else {
        log().info("Update {} exists but has no '{}' build in the manifest. Skipping.", version,
                   platform);
        return std::nullopt;
    }
    const std::string url(trim(text_of(*build, "url")));
    const std::string sha256 = lower(std::string(trim(text_of(*build, "sha256"))));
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
    const auto notes = manifest.find("notes");
    return UpdateInfo{version, url, sha256,
                      notes == manifest.end() ? ""
                      : notes->is_string()    ? notes->get<std::string>()
                                              : notes->dump(),
                      platform};
}

}  // namespace corvell
