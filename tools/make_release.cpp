// The maker's release tool: writes the update manifest (version.json) for built executables,
// with their SHA-256 digests and Ed25519 signatures, and reads it back with the program's own
// manifest rules, trusting only the public keys it is given, before anyone can publish it.
//
//   corvell_make_release --version 1.2.0 --base-url https://host/mediaplayer/ --key maker.pem
//                        --trust PUBLIC_KEYS [--notes TEXT] [--out version.json]
//                        linux=PATH [windows=PATH.exe]
//   corvell_make_release --public-key maker.pem     prints the key for CORVELL_UPDATE_KEYS

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "sha256.h"
#include "update_manifest.h"

namespace {

namespace fs = std::filesystem;
using corvell::Settings;

struct Options {
    std::string version;
    std::string base_url;
    fs::path key;
    std::vector<std::string> trusted;  // raw public keys the read-back trusts
    std::optional<std::string> notes;
    fs::path out = "version.json";
    std::map<std::string, fs::path> builds;  // platform key -> executable
    bool public_key_only = false;
};

const char* const USAGE =
    "usage: corvell_make_release --version V --base-url https://HOST/PATH/ --key KEY.pem\n"
    "                            --trust PUBLIC_KEYS [--trust ...] [--notes TEXT] [--out FILE]\n"
    "                            linux=EXECUTABLE [windows=EXECUTABLE.exe]\n"
    "       corvell_make_release --public-key KEY.pem\n"
    "  V            numbers and dots, then letters and digits if need be, after a '-' or not:\n"
    "               1.0.2, 1.0.2rc1, 1.0.2-beta2\n"
    "  PUBLIC_KEYS  the maker's keys the shops' programs carry, written as CORVELL_UPDATE_KEYS\n"
    "               (base64; several separated by ';'); the manifest must pass their check\n"
    "  EXECUTABLE   linux: an ELF 64-bit x86-64 program; windows: a PE x86-64 program\n";

// A command line the tool cannot take: the message comes with the usage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Numbers and dots, then a suffix of letters and digits that starts with a letter and may
// follow a '-' (1.0.2, 1.0.2rc1, 1.0.2-beta2). The program's version comparison (is_newer)
// reads the leading digits of each dotted piece and stops at the first piece without any, so
// it reads "2-beta2" as it reads "2rc1": as 2. Nothing else may ride along into the signed
// statement, whose lines the version would otherwise break.
bool is_release_version(std::string_view text) {
    std::size_t i = 0;
    const auto number = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        return i > start;
    };
    if (!number()) {
        return false;
    }
    while (i < text.size() && text[i] == '.') {
        ++i;
        if (!number()) {
            return false;
        }
    }
    if (i == text.size()) {
        return true;
    }
    if (text[i] == '-') {
        ++i;
    }
    if (i == text.size() || !is_letter(text[i])) {
        return false;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                       [](char c) { return is_letter(c) || is_digit(c); });
}

// The numbers of a version, without its suffix.
std::string_view numbers_of(std::string_view version) {
    return version.substr(0, version.find_first_not_of("0123456789."));
}

// The raw keys of one --trust value, written as CORVELL_UPDATE_KEYS is. Each piece must be a
// key by the program's own rule (decode_keys): one it would leave out is refused here.
std::vector<std::string> trusted_keys(std::string_view value) {
    std::vector<std::string> keys;
    for (std::string_view rest = value;;) {
        const auto end = rest.find_first_of(" \t\n;");
        const std::string_view piece = rest.substr(0, end);
        if (piece.empty()) {
            throw UsageError("--trust '" + corvell::loggable(value) +
                             "' holds an empty key (two separators in a row, or one at "
                             "an end)");
        }
        auto raw = corvell::decode_keys(piece);
        if (raw.size() != 1) {
            throw UsageError("--trust: '" + corvell::loggable(piece) +
                             "' is not a public key (base64 of the 32 bytes of an "
                             "Ed25519 key, as CORVELL_UPDATE_KEYS holds)");
        }
        keys.push_back(std::move(raw.front()));
        if (end == std::string_view::npos) {
            return keys;
        }
        rest.remove_prefix(end + 1);
    }
}

Options parse_arguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--version") {
            options.version = value();
        } else if (argument == "--base-url") {
            options.base_url = value();
        } else if (argument == "--key") {
            options.key = value();
        } else if (argument == "--trust") {
            for (auto& key : trusted_keys(value())) {
                options.trusted.push_back(std::move(key));
            }
        } else if (argument == "--public-key") {
            options.key = value();
            options.public_key_only = true;
        } else if (argument == "--notes") {
            options.notes = value();
        } else if (argument == "--out") {
            options.out = value();
        } else if (const auto eq = argument.find('=');
                   eq != std::string::npos && eq > 0 && !argument.starts_with('-')) {
            const std::string platform = argument.substr(0, eq);
            if (platform != "linux" && platform != "windows") {
                throw UsageError("unknown platform '" + corvell::loggable(platform) +
                                 "': a release has linux= and windows= builds");
            }
            if (!options.builds.emplace(platform, argument.substr(eq + 1)).second) {
                throw UsageError(platform + "= is given twice");
            }
        } else {
            throw UsageError("unknown argument: " + corvell::loggable(argument));
        }
    }
    if (options.key.empty() ||
        (!options.public_key_only &&
         (options.version.empty() || options.base_url.empty() || options.builds.empty()))) {
        throw UsageError("missing arguments");
    }
    if (options.public_key_only) {
        return options;
    }
    if (!is_release_version(options.version)) {
        throw UsageError("'" + corvell::loggable(options.version) +
                         "' is no version: numbers and dots, with a suffix of letters "
                         "and digits at most (1.0.2, 1.0.2rc1, 1.0.2-beta2)");
    }
    if (options.trusted.empty()) {
        throw UsageError(
            "--trust is needed: the public keys of the programs that will take this release "
            "(their CORVELL_UPDATE_KEYS), against which the manifest is checked");
    }
    if (!corvell::starts_with_https(options.base_url)) {
        throw UsageError("the base address must use https");
    }
    if (!options.base_url.ends_with('/')) {
        options.base_url += '/';
    }
    return options;
}

// As much of an executable's header as the checks below read: a PE header lies further in,
// where the DOS header points (0x80 to 0x200 bytes in for the usual linkers).
constexpr std::size_t HEADER_BYTES = 4096;

// The first `limit` bytes of `path` (fewer when it is shorter), read from the file once it is
// open and known to be a regular file: a folder, a device or a pipe is no executable, and a
// pipe must not hold the tool up.
std::string read_head(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    std::string head(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t count = ::read(fd, head.data() + got, limit - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    head.resize(got);
    return head;
}

unsigned little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    unsigned value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

constexpr std::string_view ELF_MAGIC = "\177ELF";  // 0x7F, then "ELF"

// Why `head` does not start an ELF 64-bit x86-64 executable; empty when it does.
std::string elf_problem(const std::string& head) {
    if (!head.starts_with(ELF_MAGIC)) {
        return "it does not start as an ELF file does";
    }
    if (head.size() < 20) {
        return "it ends within its ELF header";
    }
    if (head[4] != 2 || head[5] != 1) {
        return "it is a 32-bit or big-endian ELF file";
    }
    if (const unsigned type = little_endian(head, 16, 2); type != 2 && type != 3) {
        return "it is an ELF file of type " + std::to_string(type) + ", no executable";
    }
    if (const unsigned machine = little_endian(head, 18, 2); machine != 62) {
        return "it is an ELF program for machine " + std::to_string(machine) + ", not x86-64 (62)";
    }
    return {};
}

// Why `head` does not start a PE x86-64 executable; empty when it does.
std::string pe_problem(const std::string& head) {
    if (!head.starts_with("MZ")) {
        return "it does not start as a Windows executable does (MZ)";
    }
    if (head.size() < 0x40) {
        return "it ends within its DOS header";
    }
    const std::size_t pe = little_endian(head, 0x3C, 4);
    if (pe > head.size() || head.size() - pe < 6) {
        return "its PE header is not within its first " + std::to_string(HEADER_BYTES) +
               " bytes (a file cut short?)";
    }
    if (head.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
        return "it has no PE header where its DOS header points";
    }
    if (const unsigned machine = little_endian(head, pe + 4, 2); machine != 0x8664) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", machine);
        return std::string("it is a Windows program for machine ") + hex + ", not x86-64 (0x8664)";
    }
    return {};
}

// Refuses a build that is not the platform's kind of executable (a script, the other
// platform's program, a file cut short): shops would download it and fail to start it.
void check_executable(const std::string& platform, const fs::path& exe) {
    const std::string head = read_head(exe, HEADER_BYTES);
    const std::string problem = platform == "linux" ? elf_problem(head) : pe_problem(head);
    if (!problem.empty()) {
        throw std::runtime_error(
            platform + "=" + exe.string() + " is not a " +
            (platform == "linux" ? "Linux (ELF 64-bit x86-64)" : "Windows (PE x86-64)") +
            " executable: " + problem);
    }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key read_private_key(const fs::path& path) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr,
            EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(path.string() + " is not an Ed25519 private key in PEM");
    }
    return key;
}

std::string base64(const std::string& raw) {
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(raw.data()),
                                       static_cast<int>(raw.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string raw_public_key(EVP_PKEY* key) {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
        1) {
        throw std::runtime_error("could not read the public key");
    }
    raw.resize(length);
    return raw;
}

std::string sign(EVP_PKEY* key, const std::string& statement) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
        throw std::runtime_error("could not sign");
    }
    signature.resize(length);
    return base64(signature);
}

Settings make_manifest(const Options& options, EVP_PKEY* key) {
    Settings manifest = {{"version", options.version}};
    if (options.notes) {
        manifest["notes"] = *options.notes;
    }
    for (const auto& [platform, exe] : options.builds) {
        const std::string digest = corvell::file_sha256(exe);
        if (digest.empty()) {
            throw std::runtime_error("cannot read " + exe.string());
        }
        manifest[platform] = {
            {"url", options.base_url + corvell::path_text(exe.filename())},
            {"sha256", digest},
            {"signature", sign(key, corvell::signed_statement(platform, options.version, digest))}};
    }
    return manifest;
}

// The manifest as a program of version 0 that trusts `keys` reads it.
void check_as_the_program_would(const Options& options, const std::string& text,
                                const std::vector<std::string>& keys) {
    const std::string manifest_url = options.base_url + "version.json";
    for (const auto& [platform, exe] : options.builds) {
        std::optional<corvell::UpdateInfo> offer;
        try {
            offer = corvell::read_manifest(text, manifest_url, platform, "0", keys);
        } catch (const corvell::UpdateError& e) {
            throw std::runtime_error("a program trusting the --trust keys would refuse the " +
                                     platform + " build: " + e.what() +
                                     " (is --key the private half of one of them?)");
        }
        if (!offer) {
            throw std::runtime_error("the program would see no update for " + platform +
                                     " (is the version above 0?)");
        }
        if (offer->sha256 != corvell::file_sha256(exe)) {
            throw std::runtime_error("the digest read back for " + platform + " differs");
        }
        std::cout << platform << ": " << offer->url << "\n  sha256 " << offer->sha256 << "\n";
    }
}

int run(int argc, char** argv) {
    const Options options = parse_arguments(argc, argv);
    for (const auto& [platform, exe] : options.builds) {
        check_executable(platform, exe);
    }
    const Key key = read_private_key(options.key);
    const std::string public_key = raw_public_key(key.get());
    if (options.public_key_only) {
        std::cout << base64(public_key) << "\n";
        return 0;
    }
    const Settings manifest = make_manifest(options, key.get());
    check_as_the_program_would(options, manifest.dump(), options.trusted);
    corvell::atomic_write_json(options.out, manifest);
    std::cout << "Wrote " << options.out.string() << " for v" << options.version
              << ", signed with the key " << base64(public_key)
              << ".\nPublish the executables first, then version.json.\n";
    if (const auto numbers = numbers_of(options.version); numbers != options.version) {
        std::cout << "The program compares the numbers alone: to it, v" << options.version
                  << " and v" << numbers
                  << " are one version, and a program at either never takes the other.\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "corvell_make_release: " << e.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "corvell_make_release: " << e.what() << "\n";
        return 1;
    }
}
