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

// A declaration as the service is given it: {"name", "description", "parameters"}.
Json function_declaration(const PluginDeclaration& plugin);

// The plugin result that says the user refused this step but wants the service to propose
// another: {"request": "try_something_else"}.
Json try_something_else_result();

// True when a plugin result says that the user refused the step: it carries a `request`.
bool is_refusal_result(const Json& result);

}  // namespace tarvok
