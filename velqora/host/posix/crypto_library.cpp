/*
 * Tells whether OpenSSL offers Ed25519 by creating a key context for it and freeing it at once.
 */
#include "velqora/host/crypto_library.hpp"

#include <openssl/evp.h>

namespace velqora::host {

bool ed25519_available() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr) return false;
    EVP_PKEY_CTX_free(ctx);
    return true;
}

}  // namespace velqora::host
