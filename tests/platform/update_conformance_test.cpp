// What the updates rely on, on this build's own machine: the signature check and the streamed
// digest of its cryptography library (OpenSSL, libgcrypt on Windows) on one manifest signed by
// the openssl command, and the uninstall key read through the 64-bit view.
#include <string>

#include "conformance.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/services/shell/app_updates.hpp"
#include "velqora/services/shell/update_trust.hpp"

namespace velqora::conformance {
namespace {

using services::app_updates::AppUpdates;

// Signed once with a key made for it (`openssl pkeyutl -sign -rawin` over the default domain tag
// and Python's canonical JSON); the private key was not kept.
constexpr const char* PUBLIC_KEY = "v6gYrawDsD96RqY0gXO1BjMZ9/l47EnyEDZd2w9m6to=";
constexpr const char* ENVELOPE =
    R"({"payload": {"url": "https://downloads.example.com/velqora/Velqora-Setup-0.9.1.exe", "size": 73400320, )"
    R"("build": 9001400000, "sha256": "3f1c0f4b8e0d2a9c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa", )"
    R"("channel": "beta", "version": "0.9.1", "expires_at": "2026-03-01T12:00:00-03:00", "notes": )"
    R"(["Atualizações assinadas e conferidas.", "Correções na restauração."]}, "signature": )"
    R"("l9xr63tHg5rU11/6pqmtMzi/J54NWwqLI3w864x6vufb7C6O0vWO8BpPI2l/lsb3DWd1helJeokDpcshRkJwAg=="})";

// 2026-02-20 00:00:00 UTC, nine days before the manifest expires.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1771545600));

TEST(UpdateCryptography, TheSignedTestManifestVerifiesAndATouchedOneDoesNot) {
    if (services::app_updates::DOMAIN != std::string_view("VELQORA-UPDATE-V1\0", 18)) {
        GTEST_SKIP() << "this build signs with another domain tag";
    }
    const Json envelope = jsonutil::parse(ENVELOPE);
    const Json payload = AppUpdates::verify(envelope, PUBLIC_KEY, "beta", 0, NOW);
    EXPECT_EQ(payload, envelope["payload"]);

    Json touched = envelope;
    touched["payload"]["size"] = 73400321;
    EXPECT_THROW((void)AppUpdates::verify(touched, PUBLIC_KEY, "beta", 0, NOW), AdjustmentError);
    std::string other_key = PUBLIC_KEY;
    other_key[3] = other_key[3] == 'A' ? 'B' : 'A';
    EXPECT_THROW((void)AppUpdates::verify(envelope, other_key, "beta", 0, NOW), AdjustmentError);
}

TEST(UpdateCryptography, TheDigestIsTheSameInPiecesAsWhole) {
    EXPECT_EQ(host::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    host::Sha256 pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 262144 - 7) pieces.update(std::string_view(bytes).substr(at, 262144 - 7));
    EXPECT_EQ(pieces.hex_digest(), host::sha256_hex(bytes));
}

class UninstallKey : public Conformance {};

TEST_F(UninstallKey, InstallLocationIsReadThroughTheNativeView) {
    const std::string key(services::update_trust::INSTALLER_REGISTRY_KEY);
    remember_machine_key(key);
    const std::string folder = at("Velqora");
    fs().create_directories(folder);
    ASSERT_EQ(reg().set(platform::Hive::hklm, platform::RegView::key64, key, "InstallLocation",
                        platform::RegValue::sz(folder + "\\")),
              platform::RegStatus::ok);
    const auto read = reg().get(platform::Hive::hklm, platform::RegView::key64, key, "InstallLocation");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value.text, folder + "\\");

    // The key names a folder without this program: a run as Velqora.exe (the simulated image's)
    // is another installation, any other program is no installed Velqora at all.
    const std::string own = machine().processes().own_windows_executable();
    const bool named_velqora = own.size() >= 11 && own.compare(own.size() - 11, 11, "Velqora.exe") == 0;
    AppUpdates updates(machine(), machine().https(), scratch_, services::app_updates::built_in_config());
    try {
        (void)updates.installed_executable();
        ADD_FAILURE() << "this program counted as the installation";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), named_velqora ? "A instalação registrada não corresponde a este Velqora."
                                             : "Atualização disponível na versão instalada para Windows.")
            << own;
    }
}

}  // namespace
}  // namespace velqora::conformance
