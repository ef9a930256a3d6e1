// vorn_ssl: the process-wide TLS context and its start-up.
//
// init_ssl() makes the one context every TLS connection of the library is
// made from. Before it runs the program may pick a cipher-list preset,
// register a hook, name trust, chain, certificate and key files, and hand
// over a certificate and key as PEM text; init_ssl() applies them all. The
// context always carries the system trust store (client connections verify
// their servers against it and against the added trust files), speaks TLS
// 1.2 and later only, in both roles (SSLv3, TLS 1.0 and 1.1 off; a platform
// configuration may raise the minimum, never lower it), and lets the TLS
// library choose Diffie-Hellman parameters for server handshakes.
//
// Settings and init_ssl() belong to start-up on the main thread; afterwards
// the context is only read. Nothing here is locked.
#ifndef VORN_SSL_H
#define VORN_SSL_H

#include <openssl/pem.h>
#include <openssl/types.h>

// The context; NULL until init_ssl() created it, then never replaced.
extern SSL_CTX* vorn_ssl_context;
// Cipher string applied to the context and to every client connection.
extern const char* vorn_ssl_cipher_list;

// Make and configure the context: 1 when it is ready, 0 after a reported
// failure (two critical log lines: the step's message and the TLS library's
// error). The first failing step ends the start-up; what was done before it
// stays in place. Runs once per process, before any connection: once the
// context exists, a later call changes nothing (settings made since are not
// applied) and returns what the call that made it returned.
int init_ssl();

// Cipher-list presets: "aNULL:HIGH:@STRENGTH", "HIGH:@STRENGTH" and
// "HIGH:@STRENGTH:!aNULL" (the initial one). Client connections verify the
// server whatever the preset, so an anonymous suite never connects.
void vorn_ssl_allow_anonymous_ciphers();
void vorn_ssl_use_high_ciphers();
void vorn_ssl_forbid_anonymous_ciphers();

// Append a file name (copied) to a list that init_ssl() loads in order:
// trust files and extra chain files (certificates to verify peers against),
// certificate chain files and private key files (PEM) of this end. NULL is
// ignored.
void vorn_ssl_add_verify_file(const char* name);
void vorn_ssl_add_extra_chain_file(const char* name);
void vorn_ssl_add_certificate_file(const char* name);
void vorn_ssl_add_private_key_file(const char* name);

// A function init_ssl() calls once the context exists, before any file is
// loaded; NULL removes it.
void vorn_ssl_set_context_hook(void (*hook)());
// One certificate and one private key as PEM text. Not copied: the caller
// keeps the text alive until init_ssl() has run.
void vorn_ssl_set_static_certificate(const char* pem);
void vorn_ssl_set_static_private_key(const char* pem);
// The pass-phrase callback for encrypted key files. Needs the context, so
// it is called from the context hook; before the context exists it does
// nothing.
void vorn_ssl_set_passphrase_callback(pem_password_cb* callback);

// Log `text`, then the TLS library's oldest queued error (both critical).
void vorn_ssl_report_error(const char* text);

// Diffie-Hellman parameters of one of the built-in groups of 512, 768, 1024,
// 1536, 2048, 3072 and 4096 bits (generator 2), built on first use and kept
// for the process's life; the caller does not own the result. A length
// below 1024 is warned about; any other length is warned about and gives
// NULL. The context does not use these: it takes the TLS library's
// automatic parameters, which match the key strength.
EVP_PKEY* get_tmp_dh_callback(SSL* connection, int is_export, int key_length);

#endif
