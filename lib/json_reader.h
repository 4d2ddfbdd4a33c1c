#pragma once
// JSON texts written by other programs, read the way a tolerant client of theirs reads them.
//
//   text    = ws value ws
//   value   = object | array | string | number | "true" | "false" | "null"
//   object  = "{" ws [ member *( ws "," ws member ) ] ws "}"
//   member  = string ws ":" ws value
//   array   = "[" ws [ value *( ws "," ws value ) ] ws "]"
//   string  = DQUOTE *( unescaped | "\" ( DQUOTE | "\" | "/" | "b" | "f" | "n" | "r" | "t"
//                                        | "u" 4HEXDIG ) ) DQUOTE
//   number  = [ "-" ] ( "0" | 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" | "E" ) [ "+" | "-" ] 1*DIGIT ]
//   ws      = *( SP | HTAB | LF | CR )
//
// This is RFC 8259's grammar, with two differences in what a string may hold, both of which the
// library's own reader refuses for the whole text:
//  - a \u escape of a lone UTF-16 surrogate (a high half without the low half right after it,
//    or a low half alone) is kept as that surrogate in its three-byte form (as append_utf8
//    writes it), so that a character whose two halves came in two texts can be joined again
//    (CharacterJoiner, lib/utf8.h);
//  - bytes of ill-formed UTF-8 are kept as they are, for the same reason.
// Texts read here may therefore need repair (CharacterJoiner, repair_utf8) before they go on.
// Numbers are read as the library reads them: a whole number as a signed integer when it is
// negative, unsigned otherwise, and as a decimal number when it is too large for either.
//
// What it does not read (an Error saying where): anything outside the grammar, a control
// character inside a string, a decimal number beyond the range of a double, values nested deeper
// than max_json_depth, an object of more than max_json_object_members members.

#include <string_view>

#include "lib/json.h"

namespace tarvok {

struct JsonReading {
    Json value;
    // An object named the same key twice; the value is the later one, as the library keeps it.
    bool duplicate_keys = false;
};

// Reads the whole of `text` as one JSON value. Throws Error when it is no JSON text.
JsonReading read_json(std::string_view text);

// `value` with every text and key in it made well-formed UTF-8 (joined_characters, lib/utf8.h).
Json with_well_formed_texts(Json value);

}  // namespace tarvok
