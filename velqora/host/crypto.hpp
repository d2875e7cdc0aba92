#pragma once
// The digests and signature checks of this build's cryptography library: OpenSSL on POSIX,
// libgcrypt (linked statically) on Windows. Pure computations: no file, no network.
#include <memory>
#include <string>
#include <string_view>

namespace velqora::host {

// SHA-256 fed in pieces, so that a large file never has to be held whole.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far as 64 lower-case hex digits; ends the computation (a
    // further update or digest fails with std::logic_error).
    std::string hex_digest();

    struct State;

private:
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw 32-byte
// `public_key`. Wrong sizes and malformed keys answer false.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace velqora::host
