/*
 * Computes SHA-256 digests and checks Ed25519 signatures through OpenSSL's EVP interface. A Sha256
 * object takes a run of update calls and then one successful hex_digest, which drops the state, so
 * further use throws. sha256_hex runs that whole sequence over a single buffer.
 */
#include "velqora/host/crypto.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velqora::host {

namespace {

constexpr char HEX[] = "0123456789abcdef";

std::string hex_of(const unsigned char* bytes, unsigned length) {
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // The high four bits come first: 0x3f gives '3', then 15 gives 'f'.
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 15];
    }
    return out;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    // Runs even when the constructor throws after state_ is made; freeing a null context does
    // nothing.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!state_) throw std::logic_error("SHA-256 already finished");
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update");
}

std::string Sha256::hex_digest() {
    if (!state_) throw std::logic_error("SHA-256 already finished");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 final");
    state_.reset();
    return hex_of(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    // The lengths are checked first because the key is handed on as exactly 32 bytes, whatever the
    // view holds.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()), 32);
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest type is null because Ed25519 does its own hashing, and the message goes in whole,
    // in one call. A failed setup and a signature that does not match both give false.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace velqora::host
