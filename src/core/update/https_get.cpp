#include "https_get.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/fmt/fmt.h>

#include "file_text.h"
#include "logging.h"
#include "version.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

constexpr long MAX_REDIRECTS = 10;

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
    const auto bundle = system_ca_bundle(built_in != nullptr ? built_in : "");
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

std::string duration_text(std::chrono::seconds duration) {
    const auto count = duration.count();
    return count % 60 == 0 && count >= 120 ? std::to_string(count / 60) + " minutes"
                                           : std::to_string(count) + " s";
}

}  // namespace

// The server is verified with the system's certificates first and, only when that refuses its
// certificate and CURL_CA_BUNDLE names a usable bundle, once more with that bundle's alone.
// libcurl cannot add certificates to the system's: a CA blob or file replaces them, in the
// OpenSSL back-end and in Schannel alike.
void https_get(const std::string& url, const GetLimits& limits,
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

std::optional<std::filesystem::path> system_ca_bundle(std::string_view built_in,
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

}  // namespace corvell
