// libgcrypt, linked statically: Debian has no MinGW build of OpenSSL.
#include "velqora/host/crypto.hpp"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace velqora::host {

namespace {

// Lowercase digits, indexed by a half byte from 0 to 15.
constexpr char HEX[] = "0123456789abcdef";

// The library wants its version checked once before any other call.
void ensure_initialised() {
    // If the version check throws, the flag stays unset and the next caller tries again. Secure
    // memory has to be switched off before initialisation is declared finished.
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) throw std::runtime_error("libgcrypt version");
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

// Frees its expression on every way out of ed25519_verify, including an early return when only
// some of the three were built.
struct Sexp {
    gcry_sexp_t value = nullptr;
    ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

struct Sha256::State {
    gcry_md_hd_t handle = nullptr;
    ~State() { gcry_md_close(handle); }
};

// The handle is opened inside an already owned State, so a throw here still runs State's
// destructor.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    ensure_initialised();
    if (gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!state_) throw std::logic_error("SHA-256 already finished");
    gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

// Finishes the hash and drops the state, so a later update or second digest throws logic_error.
// The digest bytes belong to the handle, which is why the text is built before the reset. Byte
// 0xA7 becomes "a7", and 32 bytes give 64 characters.
std::string Sha256::hex_digest() {
    if (!state_) throw std::logic_error("SHA-256 already finished");
    const unsigned char* digest = gcry_md_read(state_->handle, GCRY_MD_SHA256);
    if (digest == nullptr) throw std::runtime_error("SHA-256 final");
    std::string out;
    out.reserve(64);
    for (int i = 0; i < 32; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    state_.reset();
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    // The sizes are checked first because the builds below read fixed lengths: 32 key bytes, then
    // r from signature bytes 0 to 31 and s from 32 to 63.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    ensure_initialised();
    Sexp key, sig, data;
    if (gcry_sexp_build(&key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        public_key.data()) != 0 ||
        gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0 ||
        gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0) {
        return false;
    }
    return gcry_pk_verify(sig.value, data.value, key.value) == 0;
}

}  // namespace velqora::host
