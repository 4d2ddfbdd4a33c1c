#pragma once
// Reference results for the text-form tests, made by the reference interpreter running
// text_forms_corpus.py.

#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace tarvok::testing {

// The cases of the corpus `kind` ("values", "floats", "bytes", "characters", "visible"),
// each split at its tabs.
std::vector<std::vector<std::string>> reference_corpus(std::string_view kind);

// The bytes written as hexadecimal digits in `hex`; blanks and line feeds are passed over.
std::string from_hex(std::string_view hex);

// The value carried by the tokens of a "values" case.
Json transported_value(std::string_view tokens);

}  // namespace tarvok::testing
