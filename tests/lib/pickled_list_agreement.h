#pragma once
// The check that reading a stream in place agrees with pickle_load: the same streams refused
// with the same messages, the same items, the same JSON text of each item, the same stream
// written back. The history-format tests run it on every stream they have.

#include <string_view>

namespace tarvok::testing {

void expect_in_place_reading_agrees(std::string_view stream);

}  // namespace tarvok::testing
