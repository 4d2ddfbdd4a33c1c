#pragma once
// tarvok::SourceLocation: std::source_location where the standard library has it. clang 14
// with libstdc++ 12 (our fuzzing build) lacks it; there the compiler's builtins, which give
// the same facts, stand in for it.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace tarvok {
using SourceLocation = std::source_location;
}  // namespace tarvok

#else

namespace tarvok {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.function_ = function;
        return where;
    }

    constexpr SourceLocation() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
};

}  // namespace tarvok

#endif
