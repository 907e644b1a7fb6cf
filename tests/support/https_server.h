#pragma once

// A real HTTPS peer for the update tests: a test CA made at test time with the openssl
// program, and cpp-httplib's TLS server on 127.0.0.1.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "temp_dir.h"

namespace corvell::test {

// A test CA made at test time, and server certificates it signed: one for localhost and
// 127.0.0.1, one for another name.
class Certificates {
public:
    Certificates() {
        const std::string d = _dir.path().string();
        const std::string script =
            "set -e; cd '" + d +
            "'\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Corvell Test CA' 2>/dev/null\n"
            "for name in good other; do\n"
            "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null\n"
            "done\n"
            "echo 'subjectAltName=DNS:localhost,IP:127.0.0.1' > good.ext\n"
            "echo 'subjectAltName=DNS:other.example' > other.ext\n"
            "for name in good other; do\n"
            "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile $name.ext -out $name.pem 2>/dev/null\n"
            "done\n";
        _ok = std::system(("bash -c \"$(cat <<'EOS'\n" + script + "EOS\n)\"").c_str()) == 0;
    }
    bool ok() const { return _ok; }
    std::string path(const std::string& name) const { return (_dir.path() / name).string(); }

private:
    TempDir _dir;
    bool _ok = false;
};

// A real HTTPS server on 127.0.0.1, on a port of its own, in a thread of its own.
class Server {
public:
    Server(const Certificates& certificates, const std::string& name)
        : _server(certificates.path(name + ".pem").c_str(),
                  certificates.path(name + ".key").c_str()) {
        _port = _server.bind_to_any_port("127.0.0.1");
        // Bound already: connections wait in the backlog until the loop runs.
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~Server() {
        _server.stop();
        _thread.join();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    httplib::SSLServer& http() { return _server; }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(_port) + path;
    }
    int port() const { return _port; }

private:
    httplib::SSLServer _server;
    int _port = 0;
    std::thread _thread;
};

// Lower-case hexadecimal digits of `bytes`.
inline std::string hex(const unsigned char* bytes, unsigned int length) {
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

inline std::string sha256_of(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

}  // namespace corvell::test
