#pragma once
// The functions the client offers the dialogue service: its two plugins, as the client
// registers them and as the gateway declares them to a model as tools.

#include <string>
#include <vector>

#include "lib/json.h"

namespace tarvok {

struct PluginDeclaration {
    std::string name;
    std::string description;
    Json parameters;  // a JSON-schema object: `type` "object" and `properties`
};

// "ServerExec": runs a shell command (`command`).
const PluginDeclaration& server_exec_declaration();
// "websearch": a web search (`q`).
const PluginDeclaration& web_search_declaration();

// Both, in the order the client registers them.
std::vector<const PluginDeclaration*> plugin_declarations();

}  // namespace tarvok
