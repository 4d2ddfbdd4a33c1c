// Feeds arbitrary bytes to the shell reader and checks the promises it makes about what it
// returns: it never throws, and every place it names lies within the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/shell_reader.h"

namespace {

using namespace tarvok;

void check(const ShellList& list, std::size_t size);

void check(const ShellWord& word, std::size_t size) {
    if (word.offset > size) std::abort();
    if (word.process_substitution && word.literal) std::abort();
    for (const ShellList& list : word.substitutions) check(list, size);
}

void check(const ShellList& list, std::size_t size) {
    for (const ShellPipeline& pipeline : list.pipelines)
        for (const ShellCommand& command : pipeline.commands) {
            for (const ShellAssignment& assignment : command.assignments)
                check(assignment.value, size);
            for (const ShellWord& word : command.words) check(word, size);
            for (const ShellRedirection& redirection : command.redirections) {
                if (redirection.offset > size || redirection.fd < 0) std::abort();
                check(redirection.target, size);
            }
            for (const ShellList& body : command.bodies) check(body, size);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ShellScript script = read_shell_script(text);
    if (script.problem && (script.problem->offset > size || script.problem->reason.empty()))
        std::abort();
    check(script.list, size);
    return 0;
}
