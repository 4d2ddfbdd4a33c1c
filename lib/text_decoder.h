#pragma once
// Text in a locale's character encoding, decoded to UTF-8 a chunk at a time as it arrives from
// a pipe.

#include <iconv.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok {

// A stateful decoder for one stream of bytes. Its output is always well-formed UTF-8:
// - bytes that are not valid in the encoding become U+FFFD, one for each maximal ill-formed
//   subpart in UTF-8 and one for each byte the converter rejects in any other encoding;
// - a carriage return followed by a line feed, and a lone carriage return, become one line feed.
// A character split across chunks is held back until the chunk that completes it. A carriage
// return becomes a line feed at once; a line feed that starts the next chunk is then dropped, so
// nothing waits for more input to be shown.
class TextDecoder {
public:
    // A decoder for the encoding named `codeset` as the C library names it ("UTF-8", "ISO-8859-1",
    // ...). The C locale's "ANSI_X3.4-1968" is read as UTF-8, as the reference interpreter reads
    // it. Throws Error when the C library can't convert from `codeset`.
    explicit TextDecoder(std::string_view codeset);
    ~TextDecoder();
    TextDecoder(TextDecoder&& other) noexcept;
    TextDecoder& operator=(TextDecoder&& other) noexcept;
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    // A decoder for the encoding of the current LC_CTYPE locale.
    static TextDecoder for_current_locale();

    // Decodes `chunk` and appends the text to `out`; an incomplete character at its end is held
    // back for the next call.
    void decode(std::string_view chunk, std::string& out);

    // Ends the stream: a character still incomplete becomes U+FFFD.
    void finish(std::string& out);

    // True when the input is decoded as UTF-8 without a converter.
    bool is_utf8() const { return converter_ == invalid_converter(); }

private:
    static iconv_t invalid_converter() { return reinterpret_cast<iconv_t>(-1); }

    std::size_t decode_utf8(std::string_view bytes, std::string& out);
    void decode_converted(std::string_view chunk, std::string& out);
    // Appends well-formed UTF-8 with its carriage returns turned into line feeds.
    void append_text(std::string_view text, std::string& out);

    iconv_t converter_ = invalid_converter();
    std::string pending_;          // the start of a character split across chunks
    bool after_carriage_ = false;  // the last character appended was a carriage return
};

// True when the encoding of the current LC_CTYPE locale is UTF-8: the screen can then show
// characters beyond ASCII (frames, bullets).
bool locale_uses_utf8();

}  // namespace tarvok
