/*
 * Reads a development update channel from the JSON file named by VELQORA_DEV_UPDATE_CHANNEL. An
 * unset or empty variable gives nothing silently; an exception while reading the channel also
 * gives nothing, but leaves a warning in the log.
 */
#include "velqora/host/development_channel.hpp"

#include <fstream>
#include <sstream>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"

namespace velqora::host {

std::optional<DevelopmentChannel> development_update_channel(const platform::Environment& environment) {
    const auto path = environment.get("VELQORA_DEV_UPDATE_CHANNEL");
    if (!path || path->empty()) return std::nullopt;
    try {
        std::ifstream in(*path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        jsonutil::ParseOptions options;
        options.max_bytes = 65536;
        const Json channel = jsonutil::parse(text.str(), options);
        DevelopmentChannel out;
        // The address and key are required, as at() throws when one is missing; the certificate
        // text and port have defaults.
        out.url = channel.at("url").get<std::string>();
        out.key = channel.at("key").get<std::string>();
        out.ca_pem = channel.value("ca_pem", "");
        out.port = channel.value("port", 443u);
        return out;
    } catch (const std::exception& e) {
        logging::get("velqora.updates")->warn("Canal de atualização de desenvolvimento ignorado: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace velqora::host
