// Feeds arbitrary bytes, cut into arbitrary pieces, to the Markdown renderer of the terminal
// and checks its promises: no crash, no control character or escape but the line feeds and
// SGR sequences of its own (none at all without colour), and the same rows as for the whole
// text at once.
//
// Input: byte 0 chooses the width (its low six bits, plus 4) and the look (bit 6: no colour,
// bit 7: ASCII), byte 1 seeds the cuts; the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/markdown_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const tarvok::MarkdownLook look{
        .width = 4u + (data[0] & 0x3fu),
        .colour = (data[0] & 0x40) == 0,
        .unicode = (data[0] & 0x80) == 0,
    };
    std::uint32_t seed = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string whole = tarvok::render_markdown(text, look);
    if (tarvok::first_foreign_control(whole) != whole.size()) std::abort();
    if (!look.colour && whole.find('\x1b') != std::string::npos) std::abort();

    std::string pieces;
    tarvok::MarkdownStream stream(look);
    std::string_view rest = text;
    while (!rest.empty()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>((seed >> 16) % 12, rest.size());
        stream.feed(rest.substr(0, length), pieces);
        rest.remove_prefix(length);
    }
    stream.finish(pieces);
    if (pieces != whole) std::abort();
    return 0;
}
