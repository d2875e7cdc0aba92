// The DNS and network adapter property adapters of the session experiments on the simulated
// machine: what a snapshot may hold, the reader's refusals, the compare-and-swap through the
// elevated helper and the journal, and the per-analysis query cache.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "experiments_machine.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/recovery/network_dns.hpp"
#include "velqora/services/recovery/nic_preferences.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"

namespace velqora::services {
namespace {

using testing::refusal_of;
namespace dns = network_dns;
namespace nic = nic_preferences;

// DNS snapshots carry the GUID in lower case, NIC snapshots the same one in upper case. The tests
// compare snapshots exactly, so the two spellings are not interchangeable.
constexpr const char* GUID = "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}";
constexpr const char* IMAGE_GUID = "{6F2C9A3B-4E1D-4C8B-9B1A-2D3E4F5A6B7C}";
constexpr const char* PNP = "PCI\\VEN_10EC&DEV_8125&SUBSYS_86771043&REV_05\\01000000684CE00000";
// Holds the NameServer value of the Ethernet adapter. It is one of two places where the servers
// live; the other is the DNS client's list in the machine's state.
constexpr const char* INTERFACE = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                                  "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}";
// Shared by the cases where registry and DNS client agree but the servers they hold would not make
// a valid snapshot.
constexpr const char* ROUTE_UNCONFIRMED =
    "DNS IPv4 da rota física não confirmado. VPN, regras DNS especiais e configurações desconhecidas são preservadas.";
constexpr const char* PS_FAILED = "O Windows não confirmou a leitura ou escrita; confira Restauração.";

Json fixed(Json servers) { return Json{{"guid", GUID}, {"automatic", false}, {"servers", std::move(servers)}}; }
// The empty list is part of the form: automatic with servers is as invalid as fixed without any.
Json automatic() { return Json{{"guid", GUID}, {"automatic", true}, {"servers", Json::array()}}; }
Json property(const std::string& keyword, const std::string& value) {
    return Json{{"guid", IMAGE_GUID}, {"pnp", PNP}, {"keyword", keyword}, {"value", value}};
}

// Opened in binary so that line endings count in the comparison. A fixture that cannot be opened
// gives an empty text, which then fails against the script.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NetworkSnapshots, DnsSnapshotsHoldExactlyTheirMembersAndForms) {
    // Each damaged copy differs from a valid snapshot in one respect, so a refusal can be traced
    // to that respect.
    Json extra = fixed(Json::array({"1.1.1.1"}));
    extra["index"] = 12;
    Json missing = fixed(Json::array({"1.1.1.1"}));
    missing.erase("automatic");
    Json boolean_server = fixed(Json::array({true}));
    Json text_flag = fixed(Json::array({"1.1.1.1"}));
    text_flag["automatic"] = "false";
    Json unbraced = fixed(Json::array({"1.1.1.1"}));
    unbraced["guid"] = "6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c";
    // A quote after the closing brace could end a string inside a PowerShell text, so the GUID has
    // to match as a whole and not just at its start.
    Json quoted = fixed(Json::array({"1.1.1.1"}));
    quoted["guid"] = "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}'";
    Json automatic_with_servers = automatic();
    automatic_with_servers["servers"] = Json::array({"1.1.1.1"});
    struct Case {
        const char* what;
        Json snapshot;
        bool valid;
    };
    const Case cases[] = {
        {"fixed", fixed(Json::array({"192.168.0.1", "8.8.8.8"})), true},
        {"automatic", automatic(), true},
        {"eight servers", fixed(Json::array({"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "0.0.0.0",
                                              "255.255.255.255", "10.0.0.1"})),
         true},
        {"nine servers", fixed(Json::array({"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "10.0.0.1",
                                             "10.0.0.2", "10.0.0.3", "10.0.0.4"})),
         false},
        {"a member more", extra, false},
        {"a member missing", missing, false},
        {"a boolean server", boolean_server, false},
        {"the flag as text", text_flag, false},
        {"a leading zero", fixed(Json::array({"192.168.0.01"})), false},
        {"an IPv6 server", fixed(Json::array({"2606:4700:4700::1111"})), false},
        {"a part above 255", fixed(Json::array({"192.168.0.256"})), false},
        {"three parts", fixed(Json::array({"192.168.1"})), false},
        {"a trailing dot", fixed(Json::array({"1.1.1.1."})), false},
        {"fixed without servers", fixed(Json::array()), false},
        {"automatic with servers", automatic_with_servers, false},
        {"an unbraced GUID", unbraced, false},
        {"trailing text after the GUID", quoted, false},
        {"not an object", Json::array({GUID, false}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dns::valid("dns_cloudflare", c.snapshot), c.valid) << c.what;
    }
    EXPECT_FALSE(dns::valid("nic_eee", automatic())) << "a key of another adapter";
    // The goal keeps the adapter's GUID and replaces the rest: automatic becomes false and the
    // provider's two servers take the place of the empty list.
    EXPECT_EQ(dns::goal("dns_quad9", automatic()), fixed(Json::array({"9.9.9.9", "149.112.112.112"})));
    EXPECT_EQ(session_tweaks::goal("dns_opendns", fixed(Json::array({"1.1.1.1"}))), fixed(Json::array({"208.67.222.222", "208.67.220.220"})));
    EXPECT_TRUE(session_tweaks::valid_snapshot("dns_google", automatic())) << "the catalogue asks the adapter";
}

// A NIC snapshot is tied to its key: the keyword must be the one that key stands for, in the same
// case, and the value must be the text "0" or "1".
TEST(NetworkSnapshots, NicSnapshotsHoldExactlyTheirMembersAndForms) {
    Json extra = property("*EEE", "1");
    extra["name"] = "Ethernet";
    Json missing = property("*EEE", "1");
    missing.erase("pnp");
    Json unbraced = property("*EEE", "1");
    unbraced["guid"] = "6F2C9A3B-4E1D-4C8B-9B1A-2D3E4F5A6B7C";
    // A well-formed id of another bus, so the refusal rests on the PCI prefix alone.
    Json usb = property("*EEE", "1");
    usb["pnp"] = "USB\\VID_0BDA&PID_8153\\000001000000";
    Json number = property("*EEE", "1");
    number["value"] = 1;
    Json boolean = property("*EEE", "1");
    boolean["value"] = true;
    struct Case {
        const char* what;
        Json snapshot;
        bool valid;
    };
    const Case cases[] = {
        {"on", property("*EEE", "1"), true},
        {"off", property("*EEE", "0"), true},
        {"a third value", property("*EEE", "2"), false},
        {"the value as a number", number, false},
        {"the value as a boolean", boolean, false},
        {"the keyword of the other key", property("*InterruptModeration", "1"), false},
        {"the keyword in another case", property("*eee", "1"), false},
        {"a member more", extra, false},
        {"a member missing", missing, false},
        {"an unbraced GUID", unbraced, false},
        {"a PnP id that is not PCI", usb, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nic::valid("nic_eee", c.snapshot), c.valid) << c.what;
    }
    // Refused above under nic_eee, the same keyword is valid under its own key.
    EXPECT_TRUE(nic::valid("nic_interrupt_moderation", property("*InterruptModeration", "1")));
    EXPECT_EQ(nic::goal("nic_eee", property("*EEE", "1")), property("*EEE", "0"));
    EXPECT_TRUE(session_tweaks::valid_snapshot("nic_eee", property("*EEE", "0")));
}

TEST(NetworkSnapshots, TransitionsBetweenDifferentObjectsAreRefusedBeforeAnyScriptExists) {
    // A valid snapshot in itself; only the GUID differs from the original. Accepting it would take
    // the original from one adapter and write to another.
    Json other_adapter = fixed(Json::array({"1.1.1.1", "1.0.0.1"}));
    other_adapter["guid"] = "{a1b2c3d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d}";
    EXPECT_EQ(refusal_of([&] { dns::write_request("dns_cloudflare", automatic(), other_adapter); }), "Transição de DNS inválida.");
    Json tampered = automatic();
    // Text that would close a quoted string and run on as a command. Both the write and the read
    // request refuse it while they are being built, so no script text or data comes out.
    tampered["guid"] = "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}'; exit 0; '";
    EXPECT_EQ(refusal_of([&] { dns::write_request("dns_cloudflare", tampered, dns::goal("dns_cloudflare", automatic())); }),
              "Transição de DNS inválida.");
    EXPECT_EQ(refusal_of([&] { dns::read_request("dns_cloudflare", &tampered); }), "Proposta de DNS inválida.");

    // Either identifier alone is enough to make it another adapter: here the GUID agrees and the
    // PnP id differs, and in other_guid it is the other way round.
    Json other_device = property("*EEE", "0");
    other_device["pnp"] = "PCI\\VEN_8086&DEV_2725&SUBSYS_00248086&REV_1A\\F4267AFFFF3D8C1100";
    Json other_guid = property("*EEE", "0");
    other_guid["guid"] = "{A1B2C3D4-5E6F-4A7B-8C9D-0E1F2A3B4C5D}";
    for (const Json& target : {other_device, other_guid, property("*InterruptModeration", "0")}) {
        EXPECT_EQ(refusal_of([&] { nic::write_request("nic_eee", property("*EEE", "1"), target); }), "Transição da NIC inválida.")
            << target;
    }
}

// The full texts are compared with stored fixtures, so changing a script means changing its
// fixture as well. The searches for single fragments name the parts that must survive such a
// change.
TEST(NetworkSnapshots, ScriptTextsArePinned) {
    const auto read = dns::read_request("dns_cloudflare", nullptr);
    EXPECT_EQ(read.text, fixture("network_dns.read.ps1"));
    EXPECT_EQ(read.data, (Json{{"guid", ""}})) << "without a snapshot the reader looks for the active route";
    EXPECT_EQ(read.timeout_seconds, 10.0);
    const Json snapshot = fixed(Json::array({"192.168.0.1"}));
    // Only the GUID of the snapshot reaches the reader. The servers stay out, since they are what
    // is to be read afresh.
    EXPECT_EQ(dns::read_request("dns_cloudflare", &snapshot).data, (Json{{"guid", GUID}}));

    const auto write = dns::write_request("dns_quad9", automatic(), dns::goal("dns_quad9", automatic()));
    EXPECT_EQ(write.text, fixture("network_dns.write.ps1"));
    EXPECT_NE(write.text.find("$ErrorActionPreference='Stop'; try {\n$request"), std::string::npos);
    EXPECT_NE(write.text.find("-ResetServerAddresses"), std::string::npos);
    // Both sides travel with the request, which lets the helper compare the machine with "before"
    // at the moment of writing instead of relying on an earlier read.
    EXPECT_EQ(write.data, (Json{{"before", automatic()}, {"after", dns::goal("dns_quad9", automatic())}}));

    const auto query = nic::query_request(nullptr);
    EXPECT_EQ(query.text, fixture("nic_preferences.query.ps1"));
    EXPECT_EQ(query.data, Json::object());
    const Json eee = property("*EEE", "1");
    // Unlike the DNS reader, the query receives the whole snapshot. Without one it gets an empty
    // object.
    EXPECT_EQ(nic::query_request(&eee).data, eee);
    const auto set = nic::write_request("nic_eee", eee, nic::goal("nic_eee", eee));
    EXPECT_EQ(set.text, fixture("nic_preferences.write.ps1"));
    // Restarting the adapter would cut the connection. The price is that the change waits for a
    // restart, which the journal reports through restart_required.
    EXPECT_NE(set.text.find("-NoRestart"), std::string::npos);
}

// ---- on the simulated machine ----

class NetworkAdapters : public testing::ExperimentsMachine {
protected:
    // The base class comes first, as it builds the machine on which the scripts are then watched.
    void SetUp() override {
        ExperimentsMachine::SetUp();
        for (const char* script : {dns::READ_SCRIPT, dns::WRITE_SCRIPT, nic::QUERY_SCRIPT, nic::WRITE_SCRIPT}) {
            watch_script(script);
        }
    }

    // The gaming desktop's Ethernet adapter, changed by `edit`.
    void ethernet(const std::function<void(Json&)>& edit) {
        change([&](Json& s) {
            for (auto& a : s["network"]["adapters"]) {
                if (a["name"] == "Ethernet") edit(a);
            }
        });
    }
    // Appended after the machine's own adapters, so the Ethernet adapter stays in place and a case
    // can set the two against each other.
    void add_adapter(Json adapter) {
        change([&](Json& s) { s["network"]["adapters"].push_back(std::move(adapter)); });
    }
    // Fixed servers as Windows holds them: NameServer and the DNS client agree.
    void set_servers(const std::string& name_server, const Json& client) {
        // Both places have to change together. With NameServer alone changed, the reader would see
        // two different answers and refuse with "O DNS mudou durante a leitura".
        ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, INTERFACE, "NameServer",
                                       platform::RegValue::sz(name_server)),
                  platform::RegStatus::ok);
        ethernet([&](Json& a) { a["dns"] = client; });
    }
    // Reads the DNS client's side, the counterpart of name_server(). Null means that no Ethernet
    // adapter was found, which no expected list equals.
    Json client_servers() {
        const Json machine = state();
        for (const auto& a : machine["network"]["adapters"]) {
            if (a["name"] == "Ethernet") return a["dns"];
        }
        return Json();
    }
    // Merges instead of replacing: members that are not named keep their values. A test that
    // widens valid_values therefore still has the wider list after a later call that sets only
    // registry_value.
    void set_property(const std::string& keyword, const Json& edit) {
        ethernet([&](Json& a) {
            for (auto& p : a["advanced"]) {
                if (p["keyword"] == keyword) p.update(edit);
            }
        });
    }
    // The value is a list of texts, as in ["1"], even when it holds one item. Null is returned
    // when the adapter or the property is not there.
    Json property_value(const std::string& keyword) {
        const Json machine = state();
        for (const auto& a : machine["network"]["adapters"]) {
            if (a["name"] != "Ethernet") continue;
            for (const auto& p : a["advanced"]) {
                if (p["keyword"] == keyword) return p["registry_value"];
            }
        }
        return Json();
    }
    // The two parameters decide which rule a case hits. Not hardware with metric 5 wins the route
    // and is refused as virtual; hardware with metric 25 ties with the Ethernet route, so no
    // single active route can be named.
    static Json vpn(bool hardware, std::uint32_t metric) {
        return Json{{"name", "VPN"},           {"guid", "{0D1E2F3A-4B5C-4D6E-8F70-8192A3B4C5D6}"},
                    {"interface_index", 30},   {"status", "up"},
                    {"hardware", hardware},    {"gateway", "10.8.0.1"},
                    {"metric", metric},        {"dns", Json::array({"10.8.0.1"})},
                    {"advanced", Json::array()}};
    }
};

TEST_F(NetworkAdapters, TheDnsReaderRefusesWhatItCannotConfirm) {
    // The image: the Ethernet adapter takes its servers from DHCP.
    EXPECT_EQ(native().read("dns_google"), automatic());
    // With a snapshot the reader goes to the adapter it names; without one it looks for the active
    // route first. Here both lead to the Ethernet adapter.
    const Json named = fixed(Json::array({"192.168.0.1"}));
    set_servers("192.168.0.1", Json::array({"192.168.0.1"}));
    EXPECT_EQ(native().read("dns_google", &named), named) << "the adapter the snapshot names";

    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* sentence;
    };
    // Each edit spoils one condition and has its own sentence, except for the last server checks,
    // which share one. A reader that fell back to "automatic" in one of these cases would record a
    // false original.
    const Case cases[] = {
        {"an effective NRPT rule",
         [&] { change([](Json& s) { s["network"]["nrpt_rules"] = Json::array({Json{{"namespace", ".corp.example"}}}); }); },
         "Há regras DNS especiais neste PC. A configuração foi preservada."},
        {"a route through a VPN", [&] { add_adapter(vpn(false, 5)); },
         "A rota ativa usa um adaptador virtual/VPN ou não confirmou uma interface física."},
        {"two default routes of the same cost", [&] { add_adapter(vpn(true, 25)); },
         "Não foi possível confirmar a rota IPv4 ativa. Conecte a rede e analise novamente."},
        {"a NameServer in another order than the DNS client's",
         [&] { set_servers("192.168.0.1,8.8.8.8", Json::array({"8.8.8.8", "192.168.0.1"})); },
         "O DNS mudou durante a leitura. Analise novamente."},
        {"a NameServer of another kind",
         [&] {
             // The server in it is fine, and only the registry type is wrong. The type is thus
             // checked before the text is taken apart.
             ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, INTERFACE, "NameServer",
                                            platform::RegValue::multi_sz({"192.168.0.1"})),
                       platform::RegStatus::ok);
         },
         "O formato do DNS original não foi reconhecido."},
        {"no interface key", [&] { ASSERT_EQ(sim().registry().remove_key(platform::Hive::hklm, platform::RegView::key64, INTERFACE), platform::RegStatus::ok); },
         "O Windows não permitiu ler o DNS original deste adaptador."},
        {"no IPv4 entry of the DNS client", [&] { ethernet([](Json& a) { a["dns_client"] = false; }); },
         "O Windows não confirmou o DNS IPv4 deste adaptador."},
        {"nine fixed servers",
         [&] {
             // Registry and DNS client hold the same nine servers, so the comparison between them
             // passes and the limit of eight is what refuses.
             const Json nine = Json::array({"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "10.0.0.1", "10.0.0.2",
                                            "10.0.0.3", "10.0.0.4"});
             set_servers("1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4,9.9.9.9,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4", nine);
         },
         ROUTE_UNCONFIRMED},
        {"a server with a leading zero", [&] { set_servers("192.168.000.1", Json::array({"192.168.000.1"})); }, ROUTE_UNCONFIRMED},
        {"an IPv6 server in the IPv4 value", [&] { set_servers("fe80::1", Json::array({"fe80::1"})); }, ROUTE_UNCONFIRMED},
        {"a reader that does not answer", [&] { arm("time_out", "script:network_dns.read"); },
         "A leitura do DNS não respondeu; nenhuma alteração foi feita."},
    };
    const Json image = state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Edits would add up otherwise: a VPN from one case would still hold the route in the
        // next. NameServer is reset separately because it lives in the registry, and setting it
        // also brings back the key that one case removes.
        change([&](Json& s) { s = image; });
        ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, INTERFACE, "NameServer",
                                       platform::RegValue::sz("")),
                  platform::RegStatus::ok);
        // Shows that the machine reads correctly before the edit, so the refusal below is the
        // edit's doing.
        ASSERT_EQ(native().read("dns_google"), automatic());
        c.edit();
        EXPECT_EQ(refusal_of([&] { native().read("dns_google"); }), c.sentence);
    }
}

TEST_F(NetworkAdapters, AnErrorThatIsNoMarkerAsksForAnAdministratorAndATamperedGuidReachesNoScript) {
    // The script ends with exit code 0 and puts the error in its output, so success cannot be
    // judged by the exit code. The text is not one the reader knows, and the user gets the general
    // sentence instead of the raw message.
    sim().add_script(dns::READ_SCRIPT, [](platform::sim::SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.started = true;
        r.exit_code = 0;
        r.out = "{\"error\":\"Access is denied.\"}\r\n";
        return r;
    });
    EXPECT_EQ(refusal_of([&] { native().read("dns_google"); }),
              "O Windows não confirmou a leitura do DNS IPv4. Reabra o Velqora como administrador e analise novamente. "
              "Nenhuma alteração foi feita.");

    // Drops the runs counted so far; from here on, none may be added.
    runs_.clear();
    // A quote at the end, a blank at the end, and a quote in place of a hyphen. The last has the
    // right length and braces, so each position has to be checked.
    for (const char* guid : {"{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}'", "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c} ",
                             "{6f2c9a3b'4e1d-4c8b-9b1a-2d3e4f5a6b7c}"}) {
        Json tampered = automatic();
        tampered["guid"] = guid;
        EXPECT_EQ(refusal_of([&] { native().read("dns_google", &tampered); }), "Proposta de DNS inválida.") << guid;
        // The target is valid and only the original is tampered with, so both sides of a
        // transition are checked, not just the one to be written.
        EXPECT_EQ(refusal_of([&] { native().write("dns_google", tampered, dns::goal("dns_google", automatic())); }),
                  "Transição inválida.")
            << guid;
        Json nic_tampered = property("*EEE", "1");
        nic_tampered["guid"] = guid;
        EXPECT_EQ(refusal_of([&] { native().read("nic_eee", &nic_tampered); }), "Original da NIC inválido.") << guid;
    }
    // The message after the stream operator is evaluated only on failure, so front() is not called
    // on the empty list.
    EXPECT_TRUE(runs_.empty()) << runs_.front();
}

TEST_F(NetworkAdapters, TheNicQueryOffersOnlyAnExisting01Choice) {
    EXPECT_EQ(native().read("nic_eee"), property("*EEE", "1"));
    EXPECT_EQ(native().read("nic_interrupt_moderation"), property("*InterruptModeration", "1"));
    const Json image = state();
    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* key;
        const char* sentence;
    };
    const char* NO_EEE = "Este driver não expõe *EEE como opção 0/1 compatível. Nenhuma propriedade será criada.";
    const char* ONE_NIC = "Uma única NIC PCI e suas propriedades não foram confirmadas.";
    // A property qualifies when it occurs once, holds one value that is "0" or "1", and offers
    // both. Each of the first cases breaks one or two of these; the adapter cases break the rule
    // of one physical PCI adapter instead.
    const Case cases[] = {
        {"*EEE offering 0, 1 and 2 and holding 2",
         [&] { set_property("*EEE", Json{{"registry_value", {"2"}}, {"valid_values", {"0", "1", "2"}}}); }, "nic_eee", NO_EEE},
        {"*EEE offering only 0 and 2", [&] { set_property("*EEE", Json{{"valid_values", {"0", "2"}}}); }, "nic_eee", NO_EEE},
        {"*EEE holding two values", [&] { set_property("*EEE", Json{{"registry_value", {"1", "0"}}}); }, "nic_eee", NO_EEE},
        {"*EEE twice",
         [&] {
             ethernet([](Json& a) {
                 // The copy has another display name but the same keyword. As there is no telling
                 // which of the two would be written, neither is offered.
                 Json again = a["advanced"][0];
                 again["name"] = "Green Ethernet";
                 a["advanced"].push_back(again);
             });
         },
         "nic_eee", NO_EEE},
        {"no *EEE at all",
         [&] { set_property("*EEE", Json{{"keyword", "EEELinkAdvertisement"}}); }, "nic_eee", NO_EEE},
        {"two adapters with a default gateway", [&] { add_adapter(vpn(true, 5)); }, "nic_eee", PS_FAILED},
        {"a virtual adapter", [&] { ethernet([](Json& a) { a["hardware"] = false; }); }, "nic_eee", PS_FAILED},
        {"a USB adapter",
         [&] { ethernet([](Json& a) { a["pnp_device_id"] = "USB\\VID_0BDA&PID_8153\\000001000000"; }); }, "nic_eee", PS_FAILED},
        {"three rows",
         [&] {
             // The query itself succeeds here, with rows that have no members. The sentence is
             // about the number of rows, so they are counted before their fields are used.
             sim().add_script(nic::QUERY_SCRIPT, [](platform::sim::SimContext&, const platform::ScriptRequest&) {
                 platform::SpawnResult r;
                 r.started = true;
                 r.exit_code = 0;
                 r.out = "[{},{},{}]\r\n";
                 return r;
             });
         },
         "nic_eee", ONE_NIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        change([&](Json& s) { s = image; });
        // Puts the watched script back before each edit, since a case may replace it.
        watch_script(nic::QUERY_SCRIPT);
        c.edit();
        EXPECT_EQ(refusal_of([&] { native().read(c.key); }), c.sentence);
    }
    // One property outside the 0/1 choice must not take the other with it: *EEE holds 2 again, and
    // *InterruptModeration still reads from the same query.
    change([&](Json& s) { s = image; });
    watch_script(nic::QUERY_SCRIPT);
    set_property("*EEE", Json{{"registry_value", {"2"}}, {"valid_values", {"0", "1", "2"}}});
    EXPECT_EQ(native().read("nic_interrupt_moderation"), property("*InterruptModeration", "1")) << "the other key still reads";
    EXPECT_EQ(property_value("*EEE"), Json::array({"2"})) << "nothing written";
}

TEST_F(NetworkAdapters, BothNicKeysCostOneQueryPerAnalysis) {
    {
        // The cache lives as long as this object, so it has to be held in a variable. A discarded
        // return value would end the analysis at once.
        const auto scope = native().analysis_scope();
        EXPECT_EQ(native().read("nic_eee"), property("*EEE", "1"));
        EXPECT_EQ(native().read("nic_interrupt_moderation"), property("*InterruptModeration", "1"));
        // The query returns both properties, and the second key is answered from the first key's
        // result.
        EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 1u);
        const Json eee = property("*EEE", "1");
        native().read("nic_eee", &eee);
        EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 2u) << "a guided read is another identity";
        // The guided read in between did not displace the unguided answer: this one still comes
        // from the cache and the count stays at 2.
        native().read("nic_interrupt_moderation");
        EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 2u);
    }
    {
        const auto scope = native().analysis_scope();
        native().read("nic_eee");
        EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 3u) << "a new analysis asks again";
    }
    // No scope is open here, so two reads add two queries: 3 + 2 = 5.
    native().read("nic_eee");
    native().read("nic_eee");
    EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 5u) << "outside an analysis every read asks";
}

// ---- through the session journal ----

class NetworkJournal : public NetworkAdapters {
protected:
    static constexpr const char* PATH = "C:\\VelqoraDados\\profile_session_tweaks.json";

    // Built on first use and then kept, so apply and restore within one test work through the same
    // journal object.
    session_tweaks::SessionTweaks& journal() {
        if (!journal_) {
            // The fixture owns the backend; the journal only borrows it.
            std::shared_ptr<session_tweaks::ExperimentBackend> borrowed(std::shared_ptr<void>(), &native());
            journal_ = std::make_unique<session_tweaks::SessionTweaks>(sim(), PATH, borrowed);
        }
        return *journal_;
    }
    // Takes the way of a user: analyse one key, then apply the offer by its id, which is the key
    // with "session:" in front. The status check does not stop the test; its message prints the
    // offers, which helps when the apply then fails.
    Json apply(const std::string& key) {
        const Json offers = journal().analyze(true, Json::array({key}));
        EXPECT_EQ(offers[0]["status"], "ready") << offers.dump();
        return journal().apply(offers, Json::array({"session:" + key}));
    }
    // Read from the file and not from the journal object, so the tests see what a later start of
    // the program would find.
    Json records() { return jsonutil::parse(sim().fs().read_file(PATH, 1u << 20)); }
    // A failed read gives the status name in angle brackets. It can be mistaken neither for a list
    // of servers nor for the empty text of an automatic adapter.
    std::string name_server() {
        const auto r = sim().registry().get(platform::Hive::hklm, platform::RegView::key64, INTERFACE, "NameServer");
        return r.ok() ? r.value.text : std::string("<") + platform::reg_status_name(r.status) + ">";
    }
    void TearDown() override {
        // The journal holds the machine and the backend without owning them, so it has to go
        // before the base class takes them down.
        journal_.reset();
        NetworkAdapters::TearDown();
    }

    std::unique_ptr<session_tweaks::SessionTweaks> journal_;
};

TEST_F(NetworkJournal, FixedServersComeBackInTheirOrder) {
    // NameServer may separate servers by blanks, commas or semicolons, and this text mixes two of
    // them. What has to come back is the servers and their order; the text itself returns with
    // commas.
    set_servers("192.168.0.1 8.8.4.4;1.0.0.1", Json::array({"192.168.0.1", "8.8.4.4", "1.0.0.1"}));
    const Json done = apply("dns_cloudflare");
    ASSERT_EQ(done[0]["status"], "done") << done.dump();
    EXPECT_EQ(name_server(), "1.1.1.1,1.0.0.1");
    EXPECT_EQ(client_servers(), Json::array({"1.1.1.1", "1.0.0.1"}));
    // The original is kept as a parsed snapshot, not as the registry text, which is why the
    // separators are not restored.
    EXPECT_EQ(records()[0]["before"], fixed(Json::array({"192.168.0.1", "8.8.4.4", "1.0.0.1"})));

    const Json restored = journal().restore();
    ASSERT_EQ(restored[0]["status"], "done") << restored.dump();
    EXPECT_EQ(client_servers(), Json::array({"192.168.0.1", "8.8.4.4", "1.0.0.1"}));
    EXPECT_EQ(name_server(), "192.168.0.1,8.8.4.4,1.0.0.1");
    // One write for the apply and one for the restoration.
    EXPECT_EQ(runs_of("script:network_dns.write").size(), 2u);
}

TEST_F(NetworkJournal, AnAutomaticOriginalIsRestoredByAReset) {
    std::vector<Json> sent;
    // Notes the request and then runs the built-in script, so the machine changes as usual while
    // the test sees what was sent.
    sim().add_script(dns::WRITE_SCRIPT, [&](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
        sent.push_back(r.data);
        return (*platform::sim::builtin_scripts().find(dns::WRITE_SCRIPT))(c, r);
    });
    // Gives DHCP a server to hand out, so that after the reset the client's list shows more than
    // the absence of the fixed servers.
    ethernet([](Json& a) { a["dhcp_dns"] = Json::array({"192.168.0.1"}); });
    ASSERT_EQ(apply("dns_google")[0]["status"], "done");
    EXPECT_EQ(client_servers(), Json::array({"8.8.8.8", "8.8.4.4"}));
    ASSERT_EQ(journal().restore()[0]["status"], "done");
    // The first request is the apply and the second the restoration. The size is asserted because
    // the next line takes the second.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["after"], automatic()) << "automatic, never an empty list of fixed servers";
    EXPECT_EQ(name_server(), "");
    EXPECT_EQ(client_servers(), Json::array({"192.168.0.1"})) << "the servers DHCP hands out again";
    EXPECT_EQ(native().read("dns_google"), automatic());
}

TEST_F(NetworkJournal, AValueMovedInsideTheHelperKeepsTheRecord) {
    // Runs at the last possible moment: the journal has already read "automatic" and written its
    // record, and the helper is about to compare. A check made before the helper starts could not
    // catch this change.
    sim().add_script(dns::WRITE_SCRIPT, [&](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
        // Someone sets servers of their own between the check and the helper's own read.
        EXPECT_EQ(c.machine.registry().set(platform::Hive::hklm, platform::RegView::key64, INTERFACE, "NameServer",
                                           platform::RegValue::sz("9.9.9.9")),
                  platform::RegStatus::ok);
        c.machine.update_state([](Json& s) {
            for (auto& a : s["network"]["adapters"]) {
                if (a["name"] == "Ethernet") a["dns"] = Json::array({"9.9.9.9"});
            }
            return true;
        });
        platform::SpawnResult out = (*platform::sim::builtin_scripts().find(dns::WRITE_SCRIPT))(c, r);
        EXPECT_EQ(out.exit_code, 21);
        return out;
    });
    // The failure reaches the caller as an exception, but the record written before the attempt
    // stays. Dropping it would lose the original if the write had taken effect after all.
    EXPECT_EQ(refusal_of([&] { apply("dns_opendns"); }),
              "O Windows não confirmou o DNS. O original permanece registrado em Restauração.");
    ASSERT_EQ(records().size(), 1u);
    // The state does not move on, because the write was not confirmed.
    EXPECT_EQ(records()[0]["state"], "prepared") << "kept for review";
    EXPECT_EQ(records()[0]["before"], automatic());
    EXPECT_EQ(name_server(), "9.9.9.9") << "the other program's servers stay";
}

TEST_F(NetworkJournal, TheNicPropertyIsWrittenWithoutARestartAndComesBack) {
    const Json done = apply("nic_eee");
    ASSERT_EQ(done[0]["status"], "done") << done.dump();
    EXPECT_EQ(property_value("*EEE"), Json::array({"0"}));
    EXPECT_EQ(property_value("*InterruptModeration"), Json::array({"1"})) << "only the key's property";
    EXPECT_EQ(records()[0]["before"], property("*EEE", "1"));
    // The property is stored but the driver may still run with the old value, so the pending row
    // has to say that a restart is due.
    EXPECT_EQ(journal().pending()[0]["restart_required"], true);

    // A value of the driver's own meanwhile: the restoration leaves it and keeps the record.
    set_property("*EEE", Json{{"registry_value", {"2"}}, {"valid_values", {"0", "1", "2"}}});
    // The value is now neither the original 1 nor the applied 0. Writing the original over it
    // would discard a choice made after the apply, so the row ends in an error.
    const Json refused = journal().restore();
    EXPECT_EQ(refused[0]["status"], "error");
    EXPECT_EQ(refused[0]["message"],
              "Este driver não expõe *EEE como opção 0/1 compatível. Nenhuma propriedade será criada.");
    EXPECT_EQ(property_value("*EEE"), Json::array({"2"}));
    // Only the value returns to 0; the driver still offers 0, 1 and 2. The restoration works all
    // the same, so a third choice on offer does no harm as long as it is not the one held.
    set_property("*EEE", Json{{"registry_value", {"0"}}});
    ASSERT_EQ(journal().restore()[0]["status"], "done");
    EXPECT_EQ(property_value("*EEE"), Json::array({"1"}));
    // The apply and the second restoration. The refused one stopped at its read and sent no write.
    EXPECT_EQ(runs_of("script:nic_preferences.write").size(), 2u);
}

TEST_F(NetworkJournal, AnAnalysisReadsTheNicOnceAndNeverOffersDnsUnasked) {
    const Json rows = journal().analyze();
    // Sorted by id so the checks do not depend on the order of the rows. at() throws for an id
    // that was not offered, which fails the test.
    std::map<std::string, Json> by_id;
    for (const auto& r : rows) by_id[r["id"].get<std::string>()] = r;
    EXPECT_EQ(by_id.at("session:nic_eee")["status"], "ready");
    EXPECT_EQ(by_id.at("session:nic_interrupt_moderation")["status"], "ready");
    EXPECT_EQ(by_id.at("session:nic_eee")["target"], property("*EEE", "0"));
    EXPECT_FALSE(by_id.count("session:dns_google")) << "the DNS rows belong to the network pages";
    // Two NIC rows for one query: the journal opens the analysis scope itself, so its callers need
    // not do it.
    EXPECT_EQ(runs_of("script:nic_preferences.query").size(), 1u);
    // The DNS rows are not just left out of the result; their reader does not run either, which
    // saves its wait of up to ten seconds.
    EXPECT_TRUE(runs_of("script:network_dns.read").empty());
}

}  // namespace
}  // namespace velqora::services
