// SHA-256 of bytes in memory, in lower-case hex as the manifest writes it,
// for tests whose program links the TLS library's crypto (the network layer
// and above). Header-only, so the test support library itself needs no link
// to it.
#ifndef QM_SHA256_H
#define QM_SHA256_H

#include <stdio.h>

#include <string>

#include <openssl/evp.h>

namespace qm_test {

// "" when the digest cannot be computed.
inline std::string sha256_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        char two[3];
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

} // namespace qm_test

#endif
