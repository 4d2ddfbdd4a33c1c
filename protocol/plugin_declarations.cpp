/*
 * Builds the declarations of the two plugins and the result that reports a refused step. Each
 * declaration is made on the first call of its accessor and lives until the program ends, so the
 * list can hold plain pointers to them. A refusal travels as an ordinary plugin result and is told
 * apart by its `request` member alone.
 */
#include "protocol/plugin_declarations.h"

#include <initializer_list>

namespace tarvok {
namespace {

// Every line after a line feed and eight blanks, and a line feed and eight blanks at the end:
// the form the service has always been given.
std::string indented_description(std::initializer_list<const char*> lines) {
    const std::string indent = "\n        ";
    std::string text;
    for (const char* line : lines) text += indent + line;
    return text + indent;
}

PluginDeclaration declaration(const char* name, std::string description, const char* argument,
                              const char* argument_description) {
    // Json reads a braced list as an object when every element is a pair beginning with a text,
    // hence the doubled braces. For `argument` "q", `properties` holds one member `q` with its own
    // `type` and `description`.
    return {name, std::move(description),
            Json{{"type", "object"},
                 {"properties",
                  {{argument, {{"type", "string"}, {"description", argument_description}}}}}}};
}

}  // namespace

const PluginDeclaration& server_exec_declaration() {
    // Adjacent literals join into one, so only the commas separate the description's lines, three
    // here. Dropping a comma would silently merge two lines.
    static const PluginDeclaration server_exec =
        declaration("ServerExec",
                    indented_description({"Executes a command on the local machine in a sub "
                                          "process in a bash shell and returns the output of the "
                                          "command",
                                          "Can only perform non-interactive commands",
                                          "Remember to sudo, if elevated rights are needed"}),
                    "command", "the command to be executed");
    return server_exec;
}

const PluginDeclaration& web_search_declaration() {
    static const PluginDeclaration web_search =
        declaration("websearch",
                    indented_description({"Executes a web search for the given query",
                                          "and returns a list of snipptets of matching",
                                          "text from top 10 pages"}),
                    "q", "the user query");
    return web_search;
}

std::vector<const PluginDeclaration*> plugin_declarations() {
    return {&server_exec_declaration(), &web_search_declaration()};
}

Json function_declaration(const PluginDeclaration& plugin) {
    return {{"name", plugin.name},
            {"description", plugin.description},
            {"parameters", plugin.parameters}};
}

Json try_something_else_result() { return {{"request", "try_something_else"}}; }

bool is_refusal_result(const Json& result) {
    // The text of `request` is not compared: any value that is not empty counts as a refusal, so a
    // plugin must not use this member for its own output.
    const Json* request = find_member(result, "request");
    return request && is_truthy(*request);
}

}  // namespace tarvok
