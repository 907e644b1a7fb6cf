// The maker's release tool: writes the update manifest (version.json) for built executables,
// with their SHA-256 digests and Ed25519 signatures, and reads it back with the program's own
// manifest rules before anyone can publish it.
//
//   corvell_make_release --version 1.2.0 --base-url https://host/mediaplayer/ --key maker.pem
//                        [--notes TEXT] [--out version.json] linux=PATH [windows=PATH ...]
//   corvell_make_release --public-key maker.pem     prints the key for CORVELL_UPDATE_KEYS

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "config_manager.h"
#include "file_text.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using corvell::Settings;

struct Options {
    std::string version;
    std::string base_url;
    fs::path key;
    std::optional<std::string> notes;
    fs::path out = "version.json";
    std::map<std::string, fs::path> builds;  // platform key -> executable
    bool public_key_only = false;
};

const char* const USAGE =
    "usage: corvell_make_release --version V --base-url https://HOST/PATH/ --key KEY.pem\n"
    "                            [--notes TEXT] [--out FILE] PLATFORM=EXECUTABLE...\n"
    "       corvell_make_release --public-key KEY.pem\n";

Options parse_arguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--version") {
            options.version = std::string(corvell::trim(value()));
        } else if (argument == "--base-url") {
            options.base_url = value();
        } else if (argument == "--key") {
            options.key = value();
        } else if (argument == "--public-key") {
            options.key = value();
            options.public_key_only = true;
        } else if (argument == "--notes") {
            options.notes = value();
        } else if (argument == "--out") {
            options.out = value();
        } else if (const auto eq = argument.find('='); eq != std::string::npos && eq > 0) {
            options.builds[argument.substr(0, eq)] = argument.substr(eq + 1);
        } else {
            throw std::runtime_error("unknown argument: " + argument);
        }
    }
    if (options.key.empty() ||
        (!options.public_key_only &&
         (options.version.empty() || options.base_url.empty() || options.builds.empty()))) {
        throw std::runtime_error("missing arguments");
    }
    if (!options.public_key_only && !corvell::starts_with_https(options.base_url)) {
        throw std::runtime_error("the base address must use https");
    }
    if (!options.base_url.ends_with('/')) {
        options.base_url += '/';
    }
    return options;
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

// The manifest as a program of version 0 that trusts `public_key` reads it.
void check_as_the_program_would(const Options& options, const std::string& text,
                                const std::string& public_key) {
    const std::string manifest_url = options.base_url + "version.json";
    for (const auto& [platform, exe] : options.builds) {
        const auto offer = corvell::_read_manifest(text, manifest_url, platform, "0", {public_key});
        if (!offer) {
            throw std::runtime_error("the program would see no update for " + platform +
                                     " (is the version a dotted number?)");
        }
        if (offer->sha256 != corvell::file_sha256(exe)) {
            throw std::runtime_error("the digest read back for " + platform + " differs");
        }
        std::cout << platform << ": " << offer->url << "\n  sha256 " << offer->sha256 << "\n";
    }
}

int run(int argc, char** argv) {
    const Options options = parse_arguments(argc, argv);
    const Key key = read_private_key(options.key);
    const std::string public_key = raw_public_key(key.get());
    if (options.public_key_only) {
        std::cout << base64(public_key) << "\n";
        return 0;
    }
    const Settings manifest = make_manifest(options, key.get());
    check_as_the_program_would(options, manifest.dump(), public_key);
    corvell::_atomic_write_json(options.out, manifest);
    std::cout << "Wrote " << options.out.string() << " for v" << options.version
              << ", signed with the key " << base64(public_key)
              << ".\nPublish the executables first, then version.json.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "corvell_make_release: " << e.what() << "\n" << USAGE;
        return 2;
    }
}
