#include "lib/text_decoder.h"

#include <langinfo.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "lib/error.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// The longest incomplete character we hold back from a converter; anything longer is no
// character of any encoding we meet and is replaced instead.
constexpr std::size_t max_pending_bytes = 16;

// "UTF-8" in any of its spellings, and the C locale's codeset, which the reference interpreter
// reads as UTF-8 too.
bool reads_as_utf8(std::string_view codeset) {
    std::string squeezed;
    for (char c : codeset) {
        if (c == '-' || c == '_') continue;
        squeezed += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return squeezed == "UTF8" || squeezed == "ANSIX3.41968";
}

}  // namespace

TextDecoder::TextDecoder(std::string_view codeset) {
    if (reads_as_utf8(codeset)) return;
    converter_ = iconv_open("UTF-8", std::string(codeset).c_str());
    if (converter_ == invalid_converter())
        throw Error("cannot decode text in the encoding " + std::string(codeset) + ": " +
                    error_text(errno));
}

TextDecoder::~TextDecoder() {
    if (converter_ != invalid_converter()) iconv_close(converter_);
}

TextDecoder::TextDecoder(TextDecoder&& other) noexcept
    : converter_(std::exchange(other.converter_, invalid_converter())),
      pending_(std::move(other.pending_)),
      after_carriage_(other.after_carriage_) {}

TextDecoder& TextDecoder::operator=(TextDecoder&& other) noexcept {
    if (this != &other) {
        std::swap(converter_, other.converter_);
        std::swap(pending_, other.pending_);
        std::swap(after_carriage_, other.after_carriage_);
    }
    return *this;
}

TextDecoder TextDecoder::for_current_locale() { return TextDecoder(nl_langinfo(CODESET)); }

bool locale_uses_utf8() { return std::string_view(nl_langinfo(CODESET)) == "UTF-8"; }

void TextDecoder::decode(std::string_view chunk, std::string& out) {
    if (!is_utf8()) {
        decode_converted(chunk, out);
        return;
    }
    // A held character is completed (or found ill-formed) a byte at a time; it is never longer
    // than three bytes, so this costs nothing worth a second path.
    std::size_t pos = 0;
    while (!pending_.empty() && pos < chunk.size()) {
        pending_ += chunk[pos++];
        pending_.erase(0, decode_utf8(pending_, out));
    }
    if (!pending_.empty()) return;
    const std::string_view rest = chunk.substr(pos);
    pending_.assign(rest.substr(decode_utf8(rest, out)));
}

void TextDecoder::finish(std::string& out) {
    // What is held is the start of one character: one maximal ill-formed subpart.
    if (!pending_.empty()) append_text(replacement_utf8, out);
    pending_.clear();
}

std::size_t TextDecoder::decode_utf8(std::string_view bytes, std::string& out) {
    std::size_t pos = 0;
    std::size_t run_start = 0;  // the start of the well-formed text not yet appended
    while (pos < bytes.size()) {
        pos += ascii_prefix_length(bytes.substr(pos));
        if (pos == bytes.size()) break;
        if (is_character_beginning(bytes.substr(pos), true)) {
            append_text(bytes.substr(run_start, pos - run_start), out);
            return pos;
        }
        const std::size_t start = pos;
        if (decode_code_point(bytes, pos, Surrogates::refused) == ill_formed_code_point) {
            append_text(bytes.substr(run_start, start - run_start), out);
            append_text(replacement_utf8, out);
            run_start = pos;
        }
    }
    append_text(bytes.substr(run_start), out);
    return bytes.size();
}

void TextDecoder::decode_converted(std::string_view chunk, std::string& out) {
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        joined.append(chunk);
        pending_.clear();
        chunk = joined;
    }
    // iconv takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(chunk.data());
    std::size_t in_left = chunk.size();
    std::array<char, 16384> buffer;
    while (in_left > 0) {
        char* converted = buffer.data();
        std::size_t room = buffer.size();
        const std::size_t result = iconv(converter_, &in, &in_left, &converted, &room);
        const int error = errno;
        append_text(std::string_view(buffer.data(), converted - buffer.data()), out);
        if (result != static_cast<std::size_t>(-1)) continue;
        if (error == E2BIG) continue;
        if (error == EINVAL && in_left <= max_pending_bytes) {
            pending_.assign(in, in_left);
            return;
        }
        if (error == EILSEQ || error == EINVAL) {
            append_text(replacement_utf8, out);
            ++in;
            --in_left;
            continue;
        }
        throw Error("cannot decode text: " + error_text(error));
    }
}

void TextDecoder::append_text(std::string_view text, std::string& out) {
    if (text.empty()) return;
    std::size_t pos = 0;
    if (std::exchange(after_carriage_, false) && text.front() == '\n') pos = 1;
    while (pos < text.size()) {
        const void* found = std::memchr(text.data() + pos, '\r', text.size() - pos);
        if (!found) {
            out.append(text.data() + pos, text.size() - pos);
            return;
        }
        const std::size_t at = static_cast<const char*>(found) - text.data();
        out.append(text.data() + pos, at - pos);
        out += '\n';
        pos = at + 1;
        if (pos == text.size()) {
            after_carriage_ = true;
            return;
        }
        if (text[pos] == '\n') ++pos;
    }
}

}  // namespace tarvok
