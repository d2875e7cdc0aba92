// The update's own checks of a download: the streamed SHA-256 of a 64 MiB installer in the
// download's pieces with the Ed25519 check of a 64 KiB manifest, against OpenSSL's one-call digest
// of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "velqora/host/crypto.hpp"
#include "velqora/services/shell/app_updates.hpp"

namespace {

constexpr std::size_t DOWNLOAD_BYTES = 64u << 20;
constexpr std::size_t MANIFEST_BYTES = 64u << 10;

const std::string& download() {
    static const std::string bytes = [] {
        std::string out(DOWNLOAD_BYTES, '\0');
        // Keeps bits 13 to 20 of the product, which gives varied bytes that are the same on every
        // run: i = 0 gives 0, i = 1 gives 187.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
        return out;
    }();
    return bytes;
}

// A key, a 64 KiB message and its signature, made once.
struct Signed {
    std::string public_key;
    std::string message;
    std::string signature;
};

// Signs with a key generated on the first call, so key and signature differ between runs while the
// message stays the same. The static keeps this work to a single time.
const Signed& manifest() {
    static const Signed made = [] {
        Signed out;
        out.message.assign(MANIFEST_BYTES, 'm');
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        std::size_t length = 32;
        // A raw Ed25519 public key is 32 bytes and a signature 64. The strings must have their
        // full size before OpenSSL writes into them.
        out.public_key.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.public_key.data()), &length);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 hashes the message itself; it also needs the whole
        // message in one EVP_DigestSign call.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        std::size_t size = 64;
        out.signature.resize(64);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(out.message.data()), out.message.size());
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        return out;
    }();
    return made;
}

// The floor for the comparison: a single call over the whole buffer, with no pieces and no
// signature.
void openssl_digest_64mib(benchmark::State& state) {
    const std::string& bytes = download();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void update_digest_and_signature(benchmark::State& state) {
    const std::string& bytes = download();
    const Signed& signed_manifest = manifest();
    for (auto _ : state) {
        bool ok = velqora::host::ed25519_verify(signed_manifest.public_key, signed_manifest.message,
                                                signed_manifest.signature);
        velqora::host::Sha256 digest;
        // substr stops at the end of the data, so the last piece may be shorter than a chunk. The
        // view copies nothing, which leaves only the hashing to be timed.
        for (std::size_t at = 0; at < bytes.size(); at += velqora::services::app_updates::DOWNLOAD_CHUNK_BYTES) {
            digest.update(std::string_view(bytes).substr(at, velqora::services::app_updates::DOWNLOAD_CHUNK_BYTES));
        }
        std::string hex = digest.hex_digest();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(hex);
    }
    // Only the download is counted, not the manifest, so the rate is over the same bytes as the
    // baseline's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel("baseline=openssl_digest_64mib");
}

BENCHMARK(openssl_digest_64mib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(update_digest_and_signature)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
