// Feeds arbitrary bytes to the tolerant JSON reader and compares it with the library's reader:
// what the library reads, it reads to the same value; what only it reads holds a \u escape (a
// half of a surrogate pair alone) or bytes that are no UTF-8. A failure is an Error and nothing
// else.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/error.h"
#include "lib/json_reader.h"
#include "lib/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvok;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The library passes over a byte order mark and ends its input at a NUL byte: there the
    // two need not agree.
    const bool comparable =
        !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos;
    const Json library = comparable ? Json::parse(text, nullptr, false) : Json();
    const bool library_reads = comparable && !library.is_discarded();
    try {
        const JsonReading reading = read_json(text);
        if (library_reads) {
            if (reading.value != library || reading.value.dump() != library.dump()) std::abort();
        } else if (comparable && is_valid_utf8(text) &&
                   text.find("\\u") == std::string_view::npos) {
            std::abort();
        }
        (void)with_well_formed_texts(reading.value);
    } catch (const Error& e) {
        // Only nesting and objects beyond what the program handles are refused where the
        // library reads them.
        const std::string_view why = e.what();
        if (library_reads && why.find("values nested too deeply") == std::string_view::npos &&
            why.find("an object too large") == std::string_view::npos)
            std::abort();
    }
    return 0;
}
