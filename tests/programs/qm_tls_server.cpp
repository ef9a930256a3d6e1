// links: qm_net
//
// A one-connection TLS server on the library's context, for tests that need
// a fresh init_ssl() per run and a real client (openssl s_client) on the
// other end.
//
//   qm_tls_server [--log FILE] [--verify F] [--chain F] [--cert F] [--key F]
//                 [--static-cert F] [--static-key F] [--passphrase P]
//                 [--anon | --high] [--protocol tls1|tls1_1|tls1_2]
//                 [--http FILE [--renegotiate-cert F --renegotiate-key F]]
//                 [--serve]
//
// The settings are made in the order given, then init_ssl() runs and the
// program prints "init_ssl <result>" and "anon_ciphers <count>" (suites of
// the context without authentication). With --serve it listens on
// 127.0.0.1, prints "PORT <n>", takes one connection, does the TLS server
// handshake, reads one line, answers "reply:<line>" and closes with a
// close_notify, printing "GOT <line>". Every wait is bounded (20 s).
//
// --protocol makes the connection speak that version alone; below TLS 1.2
// it offers only the static-RSA CBC suites AES256-SHA and AES128-SHA, at
// security level 0, as an old server does. --http answers an HTTP request
// instead of a line: the head is read whole ("GOT <request line>"), and the
// reply is a 200 response with Content-Length and FILE's bytes. With
// --renegotiate-cert and --renegotiate-key the server sends half of the
// body, then takes that certificate chain and key and renegotiates (TLS 1.2
// at most, a full handshake) before it sends the rest.
// Exit status: 0 done, 2 init_ssl failed, 3 the connection failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "vorn_debug_logfile.h"
#include "vorn_net_socket.h"
#include "vorn_ssl.h"

static std::string passphrase;
static int protocol = 0; // one version alone, or 0 for the context's
static const char* http_file = nullptr;
static const char* renegotiate_cert = nullptr;
static const char* renegotiate_key = nullptr;

static int give_passphrase(char* buffer, int size, int, void*)
{
    int n = (int)passphrase.size();
    if (n >= size)
        n = size - 1;
    memcpy(buffer, passphrase.data(), (size_t)n);
    return n;
}

static void context_hook()
{
    printf("hook ran\n");
    if (!passphrase.empty())
        vorn_ssl_set_passphrase_callback(give_passphrase);
}

static std::string whole_file(const char* path)
{
    std::string text;
    FILE* f = fopen(path, "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Read the request head, answer with the file (renegotiating half-way when
// asked). 0 when the whole answer went out.
static int answer_http(SSL* ssl)
{
    std::string head;
    char c;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1)
        head += c;
    printf("GOT %s\n", head.substr(0, head.find("\r\n")).c_str());
    fflush(stdout);
    std::string body = whole_file(http_file);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n";
    size_t half = renegotiate_cert ? body.size() / 2 : body.size();
    reply += body.substr(0, half);
    if (SSL_write(ssl, reply.data(), (int)reply.size()) != (int)reply.size())
        return 3;
    if (renegotiate_cert) {
        if (SSL_use_certificate_chain_file(ssl, renegotiate_cert) != 1
            || SSL_use_PrivateKey_file(ssl, renegotiate_key, SSL_FILETYPE_PEM) != 1
            || SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
            ERR_print_errors_fp(stdout);
            return 3;
        }
        // The client answers with a new hello; a read drives the handshake,
        // and once it is over finds nothing more to read within a second.
        timeval tv = {1, 0};
        setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        int r = SSL_read(ssl, &byte, 1);
        bool done = r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && !SSL_renegotiate_pending(ssl);
        printf("RENEGOTIATION %s\n", done ? "done" : "failed");
        if (!done) {
            ERR_print_errors_fp(stdout);
            return 3;
        }
        std::string rest = body.substr(half);
        if (!rest.empty() && SSL_write(ssl, rest.data(), (int)rest.size()) != (int)rest.size())
            return 3;
    }
    SSL_shutdown(ssl);
    return 0;
}

static int serve()
{
    vorn_network_socket listener, client;
    listener.init();
    client.init();
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener.create(AF_INET, SOCK_STREAM, 0) || !listener.bind((sockaddr*)&a, sizeof a)
        || !listener.listen() || getsockname(listener.fd, (sockaddr*)&a, &len) != 0)
        return 3;
    printf("PORT %d\n", ntohs(a.sin_port));
    fflush(stdout);
    pollfd p = {listener.fd, POLLIN, 0};
    if (vorn_network_poll(&p, 1, 20000) != 1 || listener.accept(&client, nullptr, nullptr) != 1)
        return 3;
    listener.close();
    timeval tv = {20, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    SSL* ssl = SSL_new(vorn_ssl_context);
    int status = 3;
    if (ssl && protocol) {
        SSL_set_min_proto_version(ssl, protocol);
        SSL_set_max_proto_version(ssl, protocol);
        if (protocol < TLS1_2_VERSION) {
            SSL_set_security_level(ssl, 0);
            SSL_set_cipher_list(ssl, "AES256-SHA:AES128-SHA:@SECLEVEL=0");
        }
    }
    // A renegotiation that resumed the session would send no certificate.
    if (ssl && renegotiate_cert) {
        SSL_set_max_proto_version(ssl, protocol ? protocol : TLS1_2_VERSION);
        SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    }
    bool accepted = ssl && SSL_set_fd(ssl, client.fd) == 1 && SSL_accept(ssl) == 1;
    if (accepted && http_file) {
        status = answer_http(ssl);
    } else if (accepted) {
        std::string line;
        char c;
        while (line.size() < 4096 && SSL_read(ssl, &c, 1) == 1 && c != '\n')
            line += c;
        printf("GOT %s\n", line.c_str());
        std::string reply = "reply:" + line + "\n";
        if (SSL_write(ssl, reply.data(), (int)reply.size()) == (int)reply.size())
            status = 0;
        SSL_shutdown(ssl);
    } else {
        ERR_print_errors_fp(stdout);
    }
    SSL_free(ssl);
    client.close();
    return status;
}

int main(int argc, char** argv)
{
    std::vector<std::string> texts; // static PEM texts live until init_ssl has run
    texts.reserve(argc);
    bool do_serve = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--serve")
            do_serve = true;
        else if (arg == "--anon")
            vorn_ssl_allow_anonymous_ciphers();
        else if (arg == "--high")
            vorn_ssl_use_high_ciphers();
        else if (!value) {
            fprintf(stderr, "missing value for %s\n", arg.c_str());
            return 64;
        } else {
            i++;
            if (arg == "--log")
                vorn_client_set_debug_logfile_name(value);
            else if (arg == "--verify")
                vorn_ssl_add_verify_file(value);
            else if (arg == "--chain")
                vorn_ssl_add_extra_chain_file(value);
            else if (arg == "--cert")
                vorn_ssl_add_certificate_file(value);
            else if (arg == "--key")
                vorn_ssl_add_private_key_file(value);
            else if (arg == "--static-cert") {
                texts.push_back(whole_file(value));
                vorn_ssl_set_static_certificate(texts.back().c_str());
            } else if (arg == "--static-key") {
                texts.push_back(whole_file(value));
                vorn_ssl_set_static_private_key(texts.back().c_str());
            } else if (arg == "--protocol") {
                std::string v = value;
                protocol = v == "tls1" ? TLS1_VERSION
                    : v == "tls1_1"    ? TLS1_1_VERSION
                    : v == "tls1_2"    ? TLS1_2_VERSION
                                       : -1;
                if (protocol < 0) {
                    fprintf(stderr, "unknown protocol %s\n", value);
                    return 64;
                }
            } else if (arg == "--http")
                http_file = value;
            else if (arg == "--renegotiate-cert")
                renegotiate_cert = value;
            else if (arg == "--renegotiate-key")
                renegotiate_key = value;
            else if (arg == "--passphrase") {
                passphrase = value;
                vorn_ssl_set_context_hook(context_hook);
            } else {
                fprintf(stderr, "unknown option %s\n", arg.c_str());
                return 64;
            }
        }
    }
    int ok = init_ssl();
    int anon = 0;
    if (vorn_ssl_context) {
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(vorn_ssl_context);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
            if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)) == NID_auth_null)
                anon++;
    }
    printf("init_ssl %d\nanon_ciphers %d\n", ok, anon);
    fflush(stdout);
    if (!ok)
        return 2;
    return do_serve ? serve() : 0;
}
