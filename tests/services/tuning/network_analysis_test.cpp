// The active connection and the network analysis: reading ping and netsh output in both
// languages, normalising the configuration rows, choosing the connection and the next hop, and
// whole analyses on the simulated machines (options, spacing, "auto", comparisons, the receipt).
#include "velqora/services/tuning/network_analysis.hpp"

#include <gtest/gtest.h>

#include "experiments_machine.hpp"
#include "shell_machine.hpp"
#include "velqora/platform/sim/tools.hpp"
#include "velqora/services/tuning/network_connection.hpp"

namespace velqora::services {
namespace {

using testing::refusal_of;
namespace na = network_analysis;
namespace nc = network_connection;

// Each entry of times is the text straight after "time", sign included, so "=10ms" and "<1ms" both
// fit; an empty entry becomes a timeout line. The counts are passed separately so that a case can
// make the summary contradict the reply lines.
std::string english_ping(const std::vector<std::string>& times, int sent, int received) {
    std::string out = "\r\nPinging 1.1.1.1 with 32 bytes of data:\r\n";
    for (const auto& t : times) out += t.empty() ? "Request timed out.\r\n" : "Reply from 1.1.1.1: bytes=32 time" + t + " TTL=57\r\n";
    // The percentage stays at 0% whatever the counts are. The 6 of 8 case still expects 25.0, so
    // the loss has to come from Sent and Received and not from the printed figure.
    out += "\r\nPing statistics for 1.1.1.1:\r\n    Packets: Sent = " + std::to_string(sent) +
           ", Received = " + std::to_string(received) + ", Lost = " + std::to_string(sent - received) + " (0% loss),\r\n";
    return out;
}

// Takes the same arguments as english_ping, so a case can switch language without changing its
// data. The labels carry accents and different words, and the reply lines still hold the TTL that
// marks them as replies.
std::string portuguese_ping(const std::vector<std::string>& times, int sent, int received) {
    std::string out = "\r\nDisparando 1.1.1.1 com 32 bytes de dados:\r\n";
    for (const auto& t : times) {
        out += t.empty() ? "Esgotado o tempo limite do pedido.\r\n" : "Resposta de 1.1.1.1: bytes=32 tempo" + t + " TTL=57\r\n";
    }
    // The line break inside the parentheses splits the loss text over two lines, so a parser that
    // expects the whole summary on one line would fail here.
    out += "\r\nEstatísticas do Ping para 1.1.1.1:\r\n    Pacotes: Enviados = " + std::to_string(sent) +
           ", Recebidos = " + std::to_string(received) + ", Perdidos = " + std::to_string(sent - received) +
           " (0% de\r\n             perda),\r\n";
    return out;
}

// The cast turns n into the unsigned size that the vector constructor takes, so n must not be
// negative: -1 would ask for an enormous vector.
std::vector<std::string> repeated(const std::string& time, int n) { return std::vector<std::string>(static_cast<std::size_t>(n), time); }

// Runs parse_ping over one table of outputs, then checks the overlong output on its own because
// its report has a different shape. Variation is the mean step between neighbouring replies: 10,
// 12, 14, 12, 10, 12, 14, 12 has seven steps of 2, giving 2.0, while the spread is 14 - 10 = 4.0.
TEST(PingOutput, RepliesAndSummaryInBothLanguages) {
    std::string many = "Packets: Sent = 32, Received = 33\r\n";
    // Builds 33 reply lines under a summary that claims 32 sent, so there are more replies than
    // requests.
    for (int i = 0; i < 33; ++i) many += "Reply from 1.1.1.1: bytes=32 time=5ms TTL=57\r\n";
    // The expected figures are Json and not numbers because null is a result of its own: it means
    // the output gave no basis for that figure, which differs from a measured 0.0.
    struct Case {
        const char* what;
        std::string output;
        Json samples;
        // Null when the summary is absent or its count is not accepted, as with 40 sent. The loss
        // is then null too, since it has no total to divide by.
        Json sent;
        // True when the replies read "<1ms". The average of 1.0 is then a ceiling and not a
        // measurement, and spread and variation become null because differences between ceilings
        // mean nothing.
        bool upper;
        Json average;
        // Sent minus received, over sent: (8 - 6) / 8 gives 25.0. It is null when the received
        // count does not match the replies found, as with eight reply lines and a summary saying
        // seven.
        Json loss;
        Json spread;
        Json variation;
    };
    // The cases with a single accepted reply expect a null spread and variation, because both need
    // two times to compare. With no reply the average is null as well, yet the loss can still be
    // known: 0 of 8 gives 100.0.
    const Case cases[] = {
        {"English, 8 of 8", english_ping({"=10ms", "=12ms", "=14ms", "=12ms", "=10ms", "=12ms", "=14ms", "=12ms"}, 8, 8), 8, 8,
         false, 12.0, 0.0, 4.0, 2.0},
        {"Portuguese with no blank before ms", portuguese_ping(repeated("=12ms", 8), 8, 8), 8, 8, false, 12.0, 0.0, 0.0, 0.0},
        {"comma decimals", portuguese_ping({"=12,5ms", "=13,5ms"}, 2, 2), 2, 2, false, 13.0, 0.0, 1.0, 1.0},
        {"below the resolution", english_ping(repeated("<1ms", 8), 8, 8), 8, 8, true, 1.0, 0.0, nullptr, nullptr},
        {"6 of 8", english_ping({"=20ms", "=20ms", "", "=20ms", "=20ms", "", "=20ms", "=20ms"}, 8, 6), 6, 8, false, 20.0, 25.0,
         0.0, 0.0},
        {"summary disagreeing with the replies", english_ping(repeated("=20ms", 8), 8, 7), 8, 8, false, 20.0, nullptr, 0.0, 0.0},
        {"no summary", "Reply from 1.1.1.1: bytes=32 time=20ms TTL=57\r\n", 1, nullptr, false, 20.0, nullptr, nullptr, nullptr},
        {"more sent than 32", english_ping(repeated("=20ms", 2), 40, 2), 2, nullptr, false, 20.0, nullptr, 0.0, 0.0},
        {"ms followed by a letter is no time", english_ping(repeated("=20msx", 3), 3, 3), 0, 3, false, nullptr, nullptr, nullptr,
         nullptr},
        {"a time above 10000 is ignored", english_ping({"=20001ms", "=20ms"}, 2, 1), 1, 2, false, 20.0, 50.0, nullptr, nullptr},
        {"a line without TTL is no reply", "Reply from 1.1.1.1: bytes=32 time=20ms\r\nSent = 1, Received = 1\r\n", 0, 1, false,
         nullptr, nullptr, nullptr, nullptr},
        {"TTL with blanks before =, any case", "reply: time = 7 MS ttl  =64\r\nSENT=1, RECEIVED=1\r\n", 1, 1, false, 7.0, 0.0,
         nullptr, nullptr},
        {"no reply at all", english_ping(repeated("", 8), 8, 0), 0, 8, false, nullptr, 100.0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const Json r = na::parse_ping(c.output);
        // The measured flag is derived from the expected sample count, so an output with a valid
        // summary but no readable reply must still report false.
        EXPECT_EQ(r["measured"], Json(c.samples != Json(0))) << c.what;
        EXPECT_EQ(r["samples"], c.samples) << c.what;
        EXPECT_EQ(r["sent"], c.sent) << c.what;
        EXPECT_EQ(r["upper_bound"], Json(c.upper)) << c.what;
        EXPECT_EQ(r["average_ms"], c.average) << c.what;
        EXPECT_EQ(r["loss_percent"], c.loss) << c.what;
        EXPECT_EQ(r["spread_ms"], c.spread) << c.what;
        EXPECT_EQ(r["variation_ms"], c.variation) << c.what;
    }
    // The report is compared as a whole object, so it must hold the measured flag and nothing
    // else: no partial average over the first replies and no sample count.
    EXPECT_EQ(na::parse_ping(many), (Json{{"measured", false}})) << "33 replies";
}

// Checks that labels are matched at the start of a line despite the padding before the colon, and
// that each value has to fall in its own range. A report with no usable value at all is null and
// not an object full of nulls.
TEST(WifiOutput, PaddedLabelsInBothLanguages) {
    // The rates carry decimals on purpose: 866.7 and 576.5 are expected as 866 and 576, so
    // fractions are cut off and not rounded.
    const std::string english =
        "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
        "    SSID                   : Casa\r\n    Channel                : 44\r\n"
        "    Receive rate (Mbps)    : 866.7\r\n    Transmit rate (Mbps)   : 576.5\r\n    Signal                 : 72%\r\n";
    // One label is written with its accents and the other without, so both spellings have to lead
    // to the same key.
    const std::string portuguese =
        "    Canal                  : 6\r\n    Taxa de recepção (Mbps)  : 144\r\n"
        "    Taxa de transmissao (Mbps) : 130\r\n    Sinal                  : 48%\r\n";
    struct Case {
        const char* what;
        std::string output;
        Json expected;
    };
    // An unusable first match is not replaced by a later one: a signal of 101% followed by 50%
    // gives null. Because the channel is still readable there, the result remains an object with
    // the other three keys set to null.
    const Case cases[] = {
        {"English", english, Json{{"signal_percent", 72}, {"channel", 44}, {"receive_mbps", 866}, {"transmit_mbps", 576}}},
        {"Portuguese, with and without accents", portuguese,
         Json{{"signal_percent", 48}, {"channel", 6}, {"receive_mbps", 144}, {"transmit_mbps", 130}}},
        {"values out of range", "    Signal : 101%\r\n    Channel : 197\r\n    Receive rate : 100001\r\n",
         Json()},
        {"the first match counts", "    Signal : 101%\r\n    Signal : 50%\r\n    Channel : 6\r\n",
         Json{{"signal_percent", nullptr}, {"channel", 6}, {"receive_mbps", nullptr}, {"transmit_mbps", nullptr}}},
        {"nothing read", "There is no wireless interface on the system.\r\n", Json()},
        {"a label inside a line does not count", "    State : Signal : 80%\r\n", Json()},
    };
    for (const Case& c : cases) EXPECT_EQ(na::parse_wifi(c.output), c.expected) << c.what;
}

// Builds a row in the already normalised shape, so the selection tests do not depend on
// normalise_configuration. By default no route is known, which leaves the choice to the status and
// the default gateways.
Json row(const std::string& name, const std::string& status, Json gateway, Json extra = Json::object()) {
    Json r{{"name", name},
           {"adapter", name + " adapter"},
           {"status", status},
           {"ipv4", Json::array({"192.168.0.10"})},
           {"gateway", std::move(gateway)},
           {"dns_ipv4", Json::array()},
           {"dns", Json::array()},
           {"index", 12},
           {"physical", true},
           {"route_known", false},
           {"selected_route", false},
           {"route_gateway", Json::array()}};
    // Runs after the defaults so that extra wins. A key replaces the whole value, so an array
    // given here is not merged with the default one.
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// One row full of wrong types and odd spellings checks the fields; the short rows after it check
// the limit on rows, the index range and the values given to absent fields.
TEST(ConfigurationRows, NormalisedAsTheyAreStored) {
    Json raw = Json::array();
    // The name literal is split after \x01 because a hex escape takes in as many hex digits as
    // follow, and the "e" of "er" would become part of it.
    raw.push_back(Json{{"name", "Eth\x01" "er\tnet\x7f"},
                       {"adapter", std::string(200, 'a')},
                       {"status", 5},
                       {"ipv4", Json::array({"192.168.0.10", "fe80::1%12", "192.168.000.1", 7, "10.0.0.1"})},
                       {"gateway", "192.168.0.1"},
                       {"dns", Json::array({"2606:4700:4700:0:0:0:0:1111", "1.1.1.1", "FE80:0:0:0:0:0:0:1%9"})},
                       {"index", true},
                       {"physical", "true"},
                       {"route_known", 1},
                       {"selected_route", true},
                       {"route_gateway", Json::array({"0.0.0.0", "192.168.0.1"})}});
    // A text among the objects must be skipped without taking a slot; the positions checked below
    // depend on that.
    raw.push_back("not a row");
    // The first of these objects holds 4294967296, one more than a 32-bit unsigned index can
    // store. The others hold i + 1, so a row can be recognised by its index.
    for (int i = 0; i < 17; ++i) raw.push_back(Json{{"index", i == 0 ? Json(4294967296ull) : Json(i + 1)}});
    const Json rows = nc::normalise_configuration(raw);
    ASSERT_EQ(rows.size(), 16u) << "17 objects and a text: the first 16 objects";
    const Json& first = rows[0];
    EXPECT_EQ(first["name"], "Ethernet") << "control characters dropped";
    EXPECT_EQ(first["adapter"], std::string(160, 'a'));
    // A value of the wrong type becomes null and is not converted to text, so the number 5 does
    // not turn into "5".
    EXPECT_EQ(first["status"], nullptr);
    EXPECT_EQ(first["ipv4"], Json::array({"192.168.0.10", "10.0.0.1"})) << "IPv6 and bad entries dropped";
    // A single text is accepted where a list is expected and is wrapped in an array, so later code
    // can treat the gateway as a list in either case.
    EXPECT_EQ(first["gateway"], Json::array({"192.168.0.1"}));
    EXPECT_EQ(first["dns"], Json::array({"2606:4700:4700::1111", "1.1.1.1", "fe80::1%9"})) << "canonical forms";
    EXPECT_EQ(first["index"], nullptr) << "a boolean is no index";
    // The text "true" is not taken as a boolean. An unusable physical flag becomes null, meaning
    // unknown, whereas the route flags fall back to false, as route_known does for the number 1.
    EXPECT_EQ(first["physical"], nullptr);
    EXPECT_EQ(first["route_known"], false);
    EXPECT_EQ(first["selected_route"], true);
    EXPECT_EQ(first["route_gateway"], Json::array({"0.0.0.0"}));
    EXPECT_EQ(rows[1]["index"], nullptr) << "above 4294967295";
    // This is the object made with i = 1, which shows that neither the text nor the row with the
    // rejected index shifted the positions.
    EXPECT_EQ(rows[2]["index"], 2);
    // This row was given nothing but an index; its absent address list becomes an empty array, not
    // null, so it can be iterated without a check.
    EXPECT_EQ(rows[15]["ipv4"], Json::array());
    EXPECT_EQ(nc::normalise_configuration(Json::object()), Json::array());
}

// Takes each set of rows through the same three steps as a caller would: pick the row, classify
// it, then derive the address to ping. The source is handed on to the last step, because how a row
// was chosen affects which next hop may be used.
TEST(ActiveConnection, ChoiceKindAndNextHop) {
    const Json routed{{"route_known", true}, {"selected_route", true}};
    struct Case {
        const char* what;
        Json rows;
        Json chosen;  // name or null
        // Says how the choice was made or why there is none. A row comes with windows_route and
        // single_gateway; in these cases the other values go with no row.
        const char* source;
        const char* kind;
        // Null when there is no next hop worth pinging. That can happen with a row chosen, for
        // example when it lists two gateways and nothing says which one is in use.
        Json gateway;
    };
    // A confirmed Windows route outranks default gateways. If that route sits on a row that is not
    // up, the choice is given up and does not fall back to the one adapter that has a gateway,
    // since traffic was not shown to leave through it.
    const Case cases[] = {
        {"a VPN routed by Windows keeps its on-link next hop",
         Json::array({row("Ethernet", "Up", Json::array({"192.168.0.1"}), Json{{"route_known", true}}),
                      row("WireGuard Tunnel", "Up", Json::array(),
                          Json{{"route_known", true}, {"selected_route", true}, {"physical", false},
                               {"route_gateway", Json::array({"0.0.0.0"})}})}),
         "WireGuard Tunnel", "windows_route", "virtual", nullptr},
        {"Wi-Fi routed on link takes its default gateway",
         Json::array({row("Wi-Fi", "up", Json::array({"192.168.15.1"}),
                          Json{{"route_known", true}, {"selected_route", true}, {"route_gateway", Json::array({"0.0.0.0"})}})}),
         "Wi-Fi", "windows_route", "wifi", "192.168.15.1"},
        {"status in any case", Json::array({row("Ethernet", "UP", Json::array({"10.0.0.1"}))}), "Ethernet", "single_gateway",
         "physical", "10.0.0.1"},
        {"two default routes, none confirmed",
         Json::array({row("Ethernet", "Up", Json::array({"192.168.0.1"})), row("Ethernet 2", "Up", Json::array({"10.0.0.1"}))}),
         nullptr, "multiple_gateways", "unknown", nullptr},
        {"a down adapter is never chosen", Json::array({row("Ethernet", "Disconnected", Json::array({"192.168.0.1"}))}), nullptr,
         "no_gateway", "unknown", nullptr},
        {"a route Windows knows on another row",
         Json::array({row("Ethernet", "Up", Json::array({"192.168.0.1"}), Json{{"route_known", true}}),
                      row("Ethernet 2", "Disconnected", Json::array(), routed)}),
         nullptr, "route_unavailable", "unknown", nullptr},
        {"two default gateways on one row", Json::array({row("Ethernet", "Up", Json::array({"192.168.0.1", "192.168.0.2"}))}),
         "Ethernet", "single_gateway", "physical", nullptr},
        {"tap-windows reported as hardware is virtual",
         Json::array({row("Ethernet 3", "Up", Json::array({"10.8.0.1"}), Json{{"adapter", "TAP-Windows Adapter V9"}})}),
         "Ethernet 3", "single_gateway", "virtual", "10.8.0.1"},
        {"a loopback next hop is not measured", Json::array({row("Ethernet", "Up", Json::array({"127.0.0.1"}))}), "Ethernet",
         "single_gateway", "physical", nullptr},
        {"no configuration", Json::array(), nullptr, "no_gateway", "unknown", nullptr},
    };
    for (const Case& c : cases) {
        const nc::Selection s = nc::selected_connection(c.rows);
        EXPECT_EQ(s.source, c.source) << c.what;
        EXPECT_EQ(s.row ? (*s.row)["name"] : Json(), c.chosen) << c.what;
        // The kind needs a row to look at, so the "unknown" expected without one is supplied by
        // the test itself.
        EXPECT_EQ(s.row ? nc::connection_kind(*s.row) : std::string("unknown"), c.kind) << c.what;
        // Called even when no row was chosen; it has to return an empty result then.
        const auto g = nc::gateway_address(s.row, s.source);
        EXPECT_EQ(g ? Json(*g) : Json(), c.gateway) << c.what;
    }
    // With a null physical flag and a name that hints at neither Wi-Fi nor a virtual adapter,
    // nothing decides the kind.
    EXPECT_EQ(nc::connection_kind(row("Conexão", "Up", Json::array(), Json{{"physical", nullptr}})), "unknown");
}

// Rates come from two byte counters: (4750000 - 1000000) bytes * 8 / 3 s gives 10.0 Mbit/s down,
// and 375000 * 8 / 3 s gives 1.0 up. A single unusable counter drops the whole interface.
TEST(TrafficRates, SkipsWhatCannotBeARate) {
    const Json first{{"Ethernet", {{"received", 1000000}, {"sent", 0}}},
                     {"Wi-Fi", {{"received", 10}, {"sent", 10}}},
                     {"Gone", {{"received", 0}, {"sent", 0}}},
                     {"Negative", {{"received", -1}, {"sent", 0}}}};
    // The Wi-Fi received counter falls from 10 to 5, as after a reset, so its difference would be
    // negative. "Gone" has no second reading, and "Negative" starts from a count that cannot
    // exist.
    const Json second{{"Ethernet", {{"received", 4750000}, {"sent", 375000}}},
                      {"Wi-Fi", {{"received", 5}, {"sent", 20}}},
                      {"Negative", {{"received", 5}, {"sent", 5}}}};
    EXPECT_EQ(na::traffic_rates(first, second, 3.0),
              Json::array({Json{{"interface", "Ethernet"}, {"download_mbps", 10.0}, {"upload_mbps", 1.0}, {"seconds", 3.0}}}));
    // Intervals that are too short or too long give no rates at all, even though the Ethernet
    // counters are good.
    EXPECT_EQ(na::traffic_rates(first, second, 0.05), Json::array());
    EXPECT_EQ(na::traffic_rates(first, second, 120.5), Json::array());
}

// Checks that loss outweighs speed, then that average and variation are weighed together. A
// destination needs enough samples and a known loss to be considered.
TEST(BestDestination, LossFirstThenTimeAndStability) {
    // The id doubles as the label, and measured follows from the sample count, so a case cannot
    // contradict itself on that point.
    const auto target = [](const char* id, Json loss, Json average, Json variation, int samples = 8) {
        return Json{{"id", id}, {"label", id}, {"measured", samples > 0}, {"samples", samples},
                    {"loss_percent", loss}, {"average_ms", average}, {"variation_ms", variation}};
    };
    // The destination with a 5.0 ms average loses because of its 12.5% loss. The other two are 0.5
    // ms apart, close enough to be flagged as similar although one is still picked.
    const Json similar = na::recommend_target(
        Json::array({target("cloudflare", 0.0, 20.9, nullptr), target("google", 0.0, 20.4, nullptr), target("quad9", 12.5, 5.0, 0.0)}));
    EXPECT_EQ(similar["id"], "google");
    EXPECT_EQ(similar["similar_results"], true);
    // The tie arises when half the variation is added to the average: 20 + 1 and 19 + 2 both give
    // 21. Changing that weight would break the tie, and with it this check.
    const Json tie = na::recommend_target(Json::array({target("cloudflare", 0.0, 20.0, 2.0), target("google", 0.0, 19.0, 4.0)}));
    EXPECT_EQ(tie["id"], "cloudflare") << "an exact tie keeps the earlier destination";
    // Exactly 1.0 ms of difference already counts as distinct, so the limit for similar results is
    // exclusive.
    const Json apart = na::recommend_target(Json::array({target("cloudflare", 0.0, 20.0, 0.0), target("google", 0.0, 21.0, 0.0)}));
    EXPECT_EQ(apart["similar_results"], false);
    EXPECT_EQ(na::recommend_target(Json::array({target("cloudflare", 0.0, 20.0, 0.0, 2), target("google", nullptr, 20.0, 0.0)})),
              Json())
        << "fewer than three samples, or no loss figure";
}

// Feeds interpret and network_recommendations the same hand-made reports, so no simulated machine
// is involved. Order matters, because the list of recommendations is cut from the end.
TEST(Conclusions, FindingsAndRecommendationsInTheirOrderCutAtFive) {
    // Each reading is bad enough to trigger its own advice: weak signal, loss on the way to the
    // router, loss beyond it, high variation and a busy link.
    Json busy{{"checks", {{"gateway", true}, {"external", true}, {"traffic", true}}},
              {"connection", {{"name", "Wi-Fi"}, {"kind", "wifi"}, {"source", "windows_route"}}},
              {"wifi", {{"signal_percent", 48}}},
              {"gateway", {{"measured", true}, {"loss_percent", 12.5}, {"average_ms", 25.0}}},
              {"gateway_reason", ""},
              {"measured", true},
              {"loss_percent", 25.0},
              {"average_ms", 80.0},
              {"variation_ms", 31.0},
              {"traffic", Json::array({Json{{"interface", "Wi-Fi"}, {"selected_route", "Wi-Fi"}, {"download_mbps", 12.0},
                                            {"upload_mbps", 0.1}}})}};
    const Json findings = na::interpret(busy);
    ASSERT_EQ(findings.size(), 4u);
    // A result of 0 from rfind(prefix, 0) means the text starts with the prefix, so the figures
    // later in the sentence are not pinned here.
    EXPECT_EQ(findings[0].get<std::string>().rfind("Houve perda de respostas até o roteador", 0), 0u);
    EXPECT_EQ(findings[3].get<std::string>().rfind("Em Wi-Fi", 0), 0u);
    std::vector<std::string> ids;
    for (const auto& r : na::network_recommendations(busy)) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"wifi", "local-link", "external-loss", "jitter", "traffic"}))
        << "no route comparison with loss on the way; the region advice cut at five";
    EXPECT_EQ(na::network_recommendations(busy)[0]["detail"],
              "O sinal medido foi de 48%. Teste mais perto do roteador e compare novamente.");

    // Reuses the bad report with a virtual connection and a silent next hop. The finding about the
    // virtual connection has to come first, and the reason for the missing gateway reading is
    // repeated word for word as the last one.
    busy["connection"]["kind"] = "virtual";
    busy["gateway"] = Json{{"measured", false}};
    busy["gateway_reason"] = "Sem resposta ICMP do próximo salto. Isso não comprova falha da conexão.";
    const Json virtual_findings = na::interpret(busy);
    ASSERT_EQ(virtual_findings.size(), 4u);
    EXPECT_EQ(virtual_findings[0].get<std::string>().rfind("O Windows escolheu uma conexão virtual", 0), 0u);
    EXPECT_EQ(virtual_findings[3], busy["gateway_reason"]);

    // The gateway reason is filled in although its check is off, so this fails if the reason is
    // reported without looking at the checks. The good external sample then leaves just the
    // sentence about insufficient evidence.
    const Json calm{{"checks", {{"gateway", false}, {"external", true}, {"traffic", false}}},
                    {"connection", {{"kind", "physical"}}},
                    {"gateway", nullptr},
                    {"gateway_reason", "Roteador não selecionado."},
                    {"measured", true},
                    {"loss_percent", 0.0},
                    {"average_ms", 12.0},
                    {"variation_ms", 1.0}};
    EXPECT_EQ(na::interpret(calm), Json::array({"Amostra concluída sem evidência suficiente para recomendar mudanças de rede."}))
        << "no router finding with the router check off";
    EXPECT_EQ(na::network_recommendations(calm)[0]["id"], "game-region");
    Json local = calm;
    // With the external check off and nothing measured there is no basis for advice about regions,
    // so a new test takes first place.
    local["checks"]["external"] = false;
    local["measured"] = false;
    EXPECT_EQ(na::network_recommendations(local)[0]["id"], "retest");
}

// Whole analyses on a simulated machine whose pause moves its clock.
class NetworkAnalysisMachine : public testing::ShellMachine, public ::testing::WithParamInterface<const char*> {
protected:
    // The base class is set up first because sim() is used right after. The pause callback
    // advances the simulated clock, so waits inside an analysis take no real time and have exact
    // lengths.
    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        tracking_ = std::make_unique<WriterTracking>(sim(), DATA);
        analysis_ = std::make_unique<na::NetworkAnalysis>(sim(), *tracking_, [this](double s) { sim().advance_clock(s); });
    }
    // Goes in reverse order of creation: the analysis was given a reference to the tracking
    // object, and both were given the simulated machine.
    void TearDown() override {
        analysis_.reset();
        tracking_.reset();
        ShellMachine::TearDown();
    }
    // Falls back to the gaming image when the parameter is a null pointer, which could not be
    // turned into a string.
    std::string image() const override { return GetParam() ? GetParam() : "gaming-desktop"; }

    // Replaces the whole table, so addresses set by an earlier call are gone. An entry is keyed by
    // address and either drops its replies or lists times, where a null stands for a lost reply.
    void set_ping(const Json& table) {
        sim().update_state([&](Json& state) {
            state["network"]["ping"] = table;
            return true;
        });
    }
    // Returns exactly the three keys that analyze accepts; the argument test starts from this
    // valid object and spoils one thing at a time.
    Json options(bool gateway, bool external, bool traffic) {
        return Json{{"gateway", gateway}, {"external", external}, {"traffic", traffic}};
    }

    static constexpr const char* DATA = "C:\\VelqoraDados";
    std::unique_ptr<WriterTracking> tracking_;
    std::unique_ptr<na::NetworkAnalysis> analysis_;
};

using NetworkAnalysisOnGaming = NetworkAnalysisMachine;
// GoogleTest files tests under the suite name written in TEST_P, so this alias and the later one
// share one fixture but run on their own lists of images.
INSTANTIATE_TEST_SUITE_P(Gaming, NetworkAnalysisOnGaming, ::testing::Values("gaming-desktop"));

// The clock does not move between the refusals and the first accepted run, which shows that a
// refused call does not count as a start.
TEST_P(NetworkAnalysisOnGaming, ArgumentsAreCheckedAndStartsSpaced) {
    Json missing = options(true, true, true);
    missing.erase("traffic");
    Json text_flag = options(true, true, true);
    text_flag["gateway"] = "true";
    Json extra = options(true, true, true);
    extra["dns"] = true;
    // In turn: nothing switched on, a key missing, a text in place of a boolean, an unknown key,
    // and an array in place of an object. They share one message.
    const Json bad_options[] = {options(false, false, false), missing, text_flag, extra, Json::array()};
    for (const Json& o : bad_options) {
        EXPECT_EQ(refusal_of([&] { analysis_->analyze("cloudflare", o); }), "Marque ao menos uma verificação de rede válida.")
            << o.dump();
    }
    for (const Json& t : {Json("level3"), Json(1), Json()}) {
        EXPECT_EQ(refusal_of([&] { analysis_->analyze(t); }), "Escolha somente um dos destinos de teste disponíveis.") << t.dump();
    }
    EXPECT_EQ(refusal_of([&] { nc::read_configuration(sim(), *tracking_, "level3"); }), "Destino de teste inválido.");

    // A run whose readings all fail still counts as a start: the next one waits 20 s.
    sim().add_script(nc::CONFIGURATION_SCRIPT, [](platform::sim::SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.exit_code = 1;
        return r;
    });
    const Json failed = analysis_->analyze("cloudflare", options(true, false, false));
    EXPECT_EQ(failed["connection"], (Json{{"name", nullptr}, {"kind", "unknown"}, {"source", "no_gateway"}}));
    EXPECT_EQ(failed["gateway_status"], "unavailable");
    // Stops just short of the limit. The refused attempt must not restart the wait, since 0.1 s
    // more is enough, and exactly 20 s is already accepted.
    sim().advance_clock(19.9);
    EXPECT_EQ(refusal_of([&] { analysis_->analyze(); }), "Aguarde 20 segundos entre análises de rede.");
    sim().advance_clock(0.1);
    EXPECT_EQ(refusal_of([&] { analysis_->analyze("quad9", options(false, false, true)); }), "<no error>");
}

// Leaves the options at their defaults and checks that the router, the destination and the traffic
// reading all reach the same report.
TEST_P(NetworkAnalysisOnGaming, OneDestinationTheRouterAndTraffic) {
    sim().update_state([](Json& state) {
        // 1250000 bytes per second is 10 Mbit/s, the download rate expected below. The value stays
        // exact because the pause between the two readings moves the clock by 3 s.
        state["network"]["adapters"][0]["received_bytes_per_second"] = 1250000;
        return true;
    });
    const Json r = analysis_->analyze("cloudflare");
    EXPECT_EQ(r["target"], "Cloudflare · destino de teste");
    EXPECT_EQ(r["target_id"], "cloudflare");
    EXPECT_EQ(r["message"], "Amostra curta até o destino escolhido.");
    EXPECT_EQ(r["connection"], (Json{{"name", "Ethernet"}, {"kind", "physical"}, {"source", "windows_route"}}));
    EXPECT_EQ(r["measured"], true);
    EXPECT_EQ(r["samples"], 8);
    EXPECT_EQ(r["loss_percent"], 0.0);
    EXPECT_EQ(r["gateway_status"], "measured");
    EXPECT_EQ(r["gateway"]["upper_bound"], true) << "the router answers below 1 ms";
    EXPECT_EQ(r["gateway_reason"], "");
    EXPECT_EQ(r["wifi"], nullptr);
    EXPECT_EQ(r["can_test_qos"], true);
    // Stops the test on an empty list, since the checks that follow index its first entry.
    ASSERT_FALSE(r["traffic"].empty());
    EXPECT_EQ(r["traffic"][0]["interface"], "Ethernet");
    EXPECT_EQ(r["traffic"][0]["download_mbps"], 10.0);
    EXPECT_EQ(r["traffic"][0]["seconds"], 3.0);
    EXPECT_EQ(r["traffic"][0]["selected_route"], "Ethernet");
    EXPECT_EQ(r["traffic"][0]["kind"], "physical");
    EXPECT_EQ(r["tuning"][3]["status"], "Teste opcional disponível");
    EXPECT_EQ(r["nic_features"], Json::array({Json{{"name", "Realtek PCIe 2.5GbE Family Controller"},
                                                    {"features", Json::array({Json{{"keyword", "*InterruptModeration"},
                                                                                   {"value", "Enabled"}}})}}}));
    EXPECT_EQ(r["interfaces"][1], (Json{{"name", "Ethernet"}, {"link_mbps", 2500}}));
    std::vector<std::string> ids;
    for (const auto& rec : r["recommendations"]) ids.push_back(rec["id"]);
    // The download rate is enough to bring up the traffic advice, which comes before the one about
    // the game region.
    EXPECT_EQ(ids, (std::vector<std::string>{"traffic", "game-region"}));
}

TEST_P(NetworkAnalysisOnGaming, AutoWithEveryDestinationDroppingIcmp) {
    set_ping(Json{{"1.1.1.1", {{"dropped", true}}}, {"8.8.8.8", {{"dropped", true}}}});
    const Json r = analysis_->analyze("auto");
    EXPECT_EQ(r["requested_target"], "auto");
    EXPECT_EQ(r["targets"].size(), 4u);
    EXPECT_EQ(r["recommendation"], nullptr);
    EXPECT_EQ(r["message"], "Teste concluído; respostas insuficientes para comparar destinos.");
    EXPECT_EQ(r["measured"], false);
    // Without a recommendation the top-level figures stay null, so they are not borrowed from a
    // failed destination. Its own entry in targets still records the 100% loss.
    EXPECT_EQ(r["loss_percent"], nullptr) << "no destination is reported";
    EXPECT_EQ(r["targets"][0]["loss_percent"], 100.0);
    EXPECT_EQ(r["recommendations"], Json::array({Json{{"id", "retest"},
                                                      {"tone", "blue"},
                                                      {"title", "Faça uma nova medição em condições controladas"},
                                                      {"detail", "Repita o teste com o mesmo destino, sem downloads ou uploads em "
                                                                 "andamento. Ausência de resposta ICMP, sozinha, não confirma "
                                                                 "falha da internet."}}}));
    EXPECT_EQ(r["can_test_qos"], false);
    // A run without replies leaves no receipt, so the step that depends on a recent diagnosis
    // remains refused.
    EXPECT_EQ(refusal_of([&] { analysis_->require_recent(); }).rfind("Faça primeiro o diagnóstico de rede", 0), 0u);
}

TEST_P(NetworkAnalysisOnGaming, AutoPicksTheBestAndSaysWhenResultsAreClose) {
    // The destination at 5 ms loses one reply of eight, 12.5%, and so falls behind two slower ones
    // without loss. Of these, 20 ms beats 21 ms.
    set_ping(Json{{"1.1.1.1", {{"times_ms", {21, 21, 21, 21, 21, 21, 21, 21}}}},
                  {"8.8.8.8", {{"times_ms", {20, 20, 20, 20, 20, 20, 20, 20}}}},
                  {"9.9.9.9", {{"times_ms", {5, nullptr, 5, 5, 5, 5, 5, 5}}}}});
    const Json r = analysis_->analyze("auto");
    EXPECT_EQ(r["recommendation"]["id"], "google");
    EXPECT_EQ(r["recommendation"]["similar_results"], false) << "a whole millisecond apart";
    EXPECT_EQ(r["target_id"], "google");
    EXPECT_EQ(r["target"], "Google · destino de teste");
    EXPECT_EQ(r["average_ms"], 20.0);
    EXPECT_EQ(r["message"], "Comparação concluída. O destino indicado respondeu melhor nesta amostra; isso não mede o servidor do jogo.");
    EXPECT_EQ(r["targets"][2]["loss_percent"], 12.5);
}

// Traffic is switched off, which keeps its 3 s pause out of the times tested here. The window
// includes 600 s and excludes 601 s, and 20 s is the shortest gap that the spacing rule permits.
TEST_P(NetworkAnalysisOnGaming, ComparisonOnlyOnTheSameRouteWithinItsWindow) {
    struct Case {
        double after;
        bool compared;
    };
    for (const Case c : {Case{20.0, true}, Case{600.0, true}, Case{601.0, false}}) {
        // A new object has no earlier run to compare with and no spacing to wait for, so each
        // round starts clean and its first comparison is null.
        analysis_ = std::make_unique<na::NetworkAnalysis>(sim(), *tracking_, [this](double s) { sim().advance_clock(s); });
        const Json first = analysis_->analyze("cloudflare", options(true, true, false));
        EXPECT_EQ(first["comparison"], nullptr);
        sim().advance_clock(c.after);
        const Json second = analysis_->analyze("cloudflare", options(true, true, false));
        EXPECT_EQ(second["comparison"].is_object(), c.compared) << c.after;
        if (c.compared) {
            // The simulated reply times do not change between the two runs, so a correct
            // difference is exactly zero.
            EXPECT_EQ(second["comparison"]["difference_ms"], 0.0);
        }
        // The last object outlives the loop and is used again below; this moves it past both the
        // spacing and the comparison window.
        sim().advance_clock(700.0);
    }
    analysis_->analyze("cloudflare", options(true, true, false));
    sim().update_state([](Json& state) {
        state["network"]["adapters"][0]["gateway"] = "192.168.0.254";
        return true;
    });
    // Long enough for the spacing rule and well inside the comparison window, which leaves the
    // changed gateway as the reason for the null.
    sim().advance_clock(30.0);
    EXPECT_EQ(analysis_->analyze("cloudflare", options(true, true, false))["comparison"], nullptr) << "another gateway";
}

TEST_P(NetworkAnalysisOnGaming, TheReceiptLastsFiveMinutesAndNeedsThreeReplies) {
    analysis_->analyze("cloudflare", options(false, true, false));
    sim().advance_clock(300.0);
    EXPECT_EQ(refusal_of([&] { analysis_->require_recent(); }), "<no error>");
    // The receipt is still good at exactly 300 s, so one more second is what ends it.
    sim().advance_clock(1.0);
    EXPECT_NE(refusal_of([&] { analysis_->require_recent(); }), "<no error>") << "301 s";
    // Two replies of eight still count as a measurement but are too few for a receipt. The earlier
    // one has expired by now, so it cannot hide the refusal.
    set_ping(Json{{"1.1.1.1", {{"times_ms", {12, 12, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}}}});
    analysis_->analyze("cloudflare", options(false, true, false));
    EXPECT_NE(refusal_of([&] { analysis_->require_recent(); }), "<no error>") << "two replies";
}

TEST_P(NetworkAnalysisOnGaming, FailedAndOversizedToolsGiveReportsNotErrors) {
    sim().add_tool("ping.exe", [](platform::sim::SimContext&, const platform::SpawnRequest&) {
        platform::SpawnResult r;
        r.exit_code = 0;
        // The exit code reports success and the text is one character longer than 32768, so the
        // size is what sets this output apart from an ordinary successful run.
        r.out = std::string(32769, 'x');
        return r;
    });
    EXPECT_EQ(na::measure_address(sim(), *tracking_, "1.1.1.1"), na::failed_report());
    const Json r = analysis_->analyze("cloudflare", options(true, true, false));
    // A tool whose output is refused gets its own wording, but the status is the same no_response
    // that a silent router would give.
    EXPECT_EQ(r["gateway_reason"], "A medição do próximo salto não foi concluída.");
    EXPECT_EQ(r["gateway_status"], "no_response");
    sim().add_script(nc::CONFIGURATION_SCRIPT, [](platform::sim::SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.exit_code = 0;
        r.out = "[" + std::string(32768, ' ') + "]";
        return r;
    });
    const Json rows = nc::read_configuration(sim(), *tracking_);
    EXPECT_EQ(rows, Json::array());
    EXPECT_EQ(nc::selected_connection(rows).source, "no_gateway");
}

using NetworkAnalysisOnImages = NetworkAnalysisMachine;
INSTANTIATE_TEST_SUITE_P(Images, NetworkAnalysisOnImages,
                         ::testing::Values("gaming-desktop", "home-notebook", "enterprise-workstation"));

// Runs the same call on each image and checks what is particular to it, then the limits that hold
// for all three.
TEST_P(NetworkAnalysisOnImages, EachMachineAnswersWithItsConnection) {
    const Json r = analysis_->analyze("auto");
    const std::string image = GetParam();
    if (image == "home-notebook") {
        EXPECT_EQ(r["connection"]["kind"], "wifi");
        EXPECT_EQ(r["wifi"], (Json{{"signal_percent", 72}, {"channel", 44}, {"receive_mbps", 866}, {"transmit_mbps", 576}}))
            << "read from the Portuguese netsh";
        EXPECT_EQ(r["gateway_status"], "measured");
        EXPECT_EQ(r["traffic"][0]["interface"], "Wi-Fi");
    } else if (image == "enterprise-workstation") {
        EXPECT_EQ(r["connection"]["name"], "Ethernet") << "the split VPN does not carry the test address";
        EXPECT_EQ(r["recommendation"]["id"], "cloudflare") << "the one destination that answers";
        // With a single usable destination there is no rival whose result could be close.
        EXPECT_EQ(r["recommendation"]["similar_results"], false);
        EXPECT_EQ(r["targets"][0]["measured"], true);
    } else {
        EXPECT_EQ(r["recommendation"]["id"], "cloudflare");
    }
    // Whatever the image contains, the rows in the report must respect the normalised shape: a
    // text name and at most 16 IPv4 addresses.
    for (const auto& row : r["configuration"]) {
        EXPECT_TRUE(row["name"].is_string());
        EXPECT_LE(row["ipv4"].size(), 16u);
    }
    EXPECT_LE(r["findings"].size(), 5u);
    EXPECT_LE(r["recommendations"].size(), 5u);
}

}  // namespace
}  // namespace velqora::services
