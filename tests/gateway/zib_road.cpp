/*
 * Runs the built zib against a gateway process, with a scripted fake model behind it. start has to
 * come first: it creates the gateway that metrics dereferences and fills the environment that ask
 * relies on. One client key joins the two sides, written to the gateway's key file and handed to
 * zib.
 */
#include "zib_road.h"

#include "lib/http_client.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

const std::string client_key = "k-road";

}  // namespace

void ZibRoad::start(const std::map<std::string, std::string>& settings) {
    write_file(keys.file("keys"), client_key + "\n");
    std::map<std::string, std::string> env = {{"TARVOK_GATEWAY_BACKEND", "openai"},
                                              {"TARVOK_GATEWAY_MODEL_URL", model.url("v1")},
                                              {"TARVOK_GATEWAY_MODEL", "m"},
                                              {"TARVOK_GATEWAY_KEY_FILE", keys.file("keys")}};
    // Applied after the defaults, so a setting with the same name as a default replaces it.
    for (const auto& [name, value] : settings) env[name] = value;
    gateway = std::make_unique<GatewayProcess>(env);
    // The tests must not write into the system log of the machine that runs them.
    zib.env = {{"TARVOK_AUDIT", "off"},
               {"TARVOK_KEY", client_key},
               {"TARVOK_DIALOGUE_API", gateway->url()}};
}

ProcessResult ZibRoad::ask(const std::string& request, const std::string& answers) const {
    return zib.run({request}, answers);
}

std::string ZibRoad::metrics() const {
    CurlHttpClient client;
    return client.send({"GET", gateway->url("metrics"), {}, ""}).body;
}

std::string conclusion_passage(const std::string& reply) {
    return conclusion + "Conclusion:\n" + reply + standard + "\n";
}

}  // namespace tarvok::testing
