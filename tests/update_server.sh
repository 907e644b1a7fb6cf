# Sourced by the scripts that offer the packaged program an update from an HTTPS server on
# 127.0.0.1 (openssl s_server -HTTP, which sends files as they are).
#   make_test_certificates DIR   a CA (DIR/ca.pem) and a certificate for localhost signed by
#                                it (DIR/server.pem, DIR/server.key); Schannel matches DNS
#                                names only
#   serve_file FILE TARGET       writes FILE to TARGET as a whole HTTP response with its length
make_test_certificates() {
    (cd "$1" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
            -subj "/CN=Corvell Test CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
            -subj "/CN=localhost" &&
        printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile server.ext -out server.pem) >/dev/null 2>&1
}

serve_file() {
    printf 'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %s\r\n\r\n' \
        "$(stat -c %s "$1")" >"$2"
    cat "$1" >>"$2"
}
