#pragma once
// The record notation used in the logs and on the terminal: {key: value}, [item], texts quoted
// with single quotes (double quotes when they hold a single quote and no double quote),
// True / False / None, decimal numbers in their shortest round-trip form.

#include <string>

#include "lib/json.h"

namespace tarvok {

void write_record_notation(const Json& value, std::string& out);
std::string to_record_notation(const Json& value);

}  // namespace tarvok
