// links: qm_net
//
// A one-connection TLS server on the library's context, for tests that need
// a fresh init_ssl() per run and a real client (openssl s_client) on the
// other end.
//
//   qm_tls_server [--log FILE] [--verify F] [--chain F] [--cert F] [--key F]
//                 [--static-cert F] [--static-key F] [--passphrase P]
//                 [--anon | --high] [--serve]
//
// The settings are made in the order given, then init_ssl() runs and the
// program prints "init_ssl <result>" and "anon_ciphers <count>" (suites of
// the context without authentication). With --serve it listens on
// 127.0.0.1, prints "PORT <n>", takes one connection, does the TLS server
// handshake, reads one line, answers "reply:<line>" and closes with a
// close_notify, printing "GOT <line>". Every wait is bounded (20 s).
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
    if (ssl && SSL_set_fd(ssl, client.fd) == 1 && SSL_accept(ssl) == 1) {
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
            } else if (arg == "--passphrase") {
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
