/*
 * Checks the helpers that shorten a source path to a module or file name and a compiler's function
 * signature to the bare function name. Signatures are tested twice: first from a fixed table of
 * spellings, then from Probe, whose members pass on what the compiler in use reports for them.
 */
#include "lib/source_site.h"

#include <gtest/gtest.h>

#include "lib/source_location.h"

namespace tarvok {
namespace {

// Only a dot in the last path component can start an extension, so dir.d/Makefile keeps its name,
// and a leading dot does not count, so .hidden stays whole.
TEST(SourceSite, ModuleAndFileNames) {
    EXPECT_EQ(source_module_name("/src/app/chat.cpp"), "chat");
    EXPECT_EQ(source_module_name("app/plugins/serverexec.cpp"), "serverexec");
    EXPECT_EQ(source_module_name("log.h"), "log");
    EXPECT_EQ(source_module_name("dir.d/Makefile"), "Makefile");
    EXPECT_EQ(source_module_name(".hidden"), ".hidden");
    EXPECT_EQ(source_module_name(""), "");
    EXPECT_EQ(source_file_base_name("/src/app/chat.cpp"), "chat.cpp");
    EXPECT_EQ(source_file_base_name("chat.cpp"), "chat.cpp");
}

// The name cannot be found by cutting at the first parenthesis or angle bracket, since operators,
// return types and template arguments contain them too. Nested lambdas collapse into a single
// ::<lambda>. Text that has no recognisable signature comes back unchanged, and an empty one gives
// <unknown>.
TEST(SourceSite, BareFunctionNamesFromCompilerSignatures) {
    const std::pair<const char*, const char*> cases[] = {
        {"tarvok::Json tarvok::ChatSession::get_chatgpt_response(const std::string&, int)",
         "get_chatgpt_response"},
        {"tarvok::Json tarvok::ChatSession::get_chatgpt_response(const string&, int)",
         "get_chatgpt_response"},
        {"int main()", "main"},
        {"int main(int, char**)", "main"},
        {"void run()", "run"},
        {"tarvok::ChatSession::ChatSession()", "ChatSession"},
        {"tarvok::ChatSession::~ChatSession()", "~ChatSession"},
        {"bool tarvok::X::operator==(const tarvok::X&) const", "operator=="},
        {"bool tarvok::X::operator<(const tarvok::X&) const", "operator<"},
        {"bool tarvok::X::operator<=(const tarvok::X&) const", "operator<="},
        {"std::ostream& tarvok::operator<<(std::ostream&, const tarvok::X&)", "operator<<"},
        {"void tarvok::X::operator()(int) &", "operator()"},
        {"void tarvok::X::operator()()", "operator()"},
        {"tarvok::X::operator std::string() const", "operator std::string"},
        {"T tarvok::X::tmpl(T) const [with T = int]", "tmpl"},
        {"void tarvok::Box<T>::put(const T&) [with T = std::vector<int>]", "put"},
        {"void tarvok::f<int>(std::function<void(int)>)", "f"},
        {"std::map<int, std::pair<int, int> > tarvok::table(const char*)", "table"},
        {"static void (* tarvok::X::fp(int))(int)", "fp"},
        {"tarvok::ChatSession::lam()::<lambda(int)>", "lam::<lambda>"},
        {"tarvok::ChatSession::lam()::<lambda()>::<lambda()>", "lam::<lambda>"},
        {"auto tarvok::f(T)::<lambda(int)> [with T = int]", "f::<lambda>"},
        {"tarvok::<lambda(int)>", "<lambda>"},
        {"<lambda()>", "<lambda>"},
        {"get_chatgpt_response", "get_chatgpt_response"},  // what clang reports
        {"", "<unknown>"},
        {"(((", "((("},
        {")))", ")))"},
        {"a b c", "a b c"},
    };
    for (const auto& [signature, expected] : cases)
        EXPECT_EQ(bare_function_name(signature), expected) << signature;
}

// The same taken from the compiler at hand, whatever its spelling of signatures.
struct Probe {
    std::string plain(int) const { return bare_function_name(here()); }
    // The comparison is of the name and not of the objects, because the operator returns bool and
    // cannot hand the name out. A false result means the name was wrong.
    bool operator==(const Probe&) const { return bare_function_name(here()) == "operator=="; }
    std::string operator()(int) const { return bare_function_name(here()); }
    template <class T>
    std::string templated(T) const {
        return bare_function_name(here());
    }
    // here() is called from the lambda's own body, so the reported function is the lambda and the
    // expected name includes both levels.
    std::string with_lambda() const {
        auto inner = [] { return bare_function_name(here()); };
        return inner();
    }
    // A default argument is evaluated at each call, so the location is that of the member calling
    // here(). Calling current() inside the body would name here itself every time.
    static const char* here(SourceLocation where = SourceLocation::current()) {
        return where.function_name();
    }
};

TEST(SourceSite, BareFunctionNamesFromThisCompiler) {
    Probe probe;
    EXPECT_EQ(probe.plain(1), "plain");
    EXPECT_TRUE(probe == probe);
    EXPECT_EQ(probe(1), "operator()");
    // The vector argument puts angle brackets into the template argument, which some compilers
    // spell out in the signature.
    EXPECT_EQ(probe.templated(std::vector<int>{}), "templated");
    EXPECT_EQ(probe.with_lambda(), "with_lambda::<lambda>");
}

}  // namespace
}  // namespace tarvok
