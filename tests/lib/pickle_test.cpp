#include "lib/pickle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using tarvok::testing::run_python;

// Bytes from hexadecimal text; spaces are ignored.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// SHORT_BINUNICODE of `text`.
std::string short_text(std::string_view text) {
    std::string op(1, '\x8c');
    op += static_cast<char>(text.size());
    op += text;
    return op;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Our reading of `bytes` as JSON text, or "unreadable: <reason>".
std::string load_as_text(std::string_view bytes) {
    try {
        return pickle_load(bytes).dump();
    } catch (const UnreadableError& e) {
        return std::string("unreadable: ") + e.what();
    }
}

// A history-like value with everything the reader must handle: texts shared through the memo
// (the keys, the roles, a mapping and a list each referenced twice), non-ASCII texts, texts
// past 255 and 65535 bytes, whole numbers of every encoded size, decimal numbers, null, true,
// false, nesting, null content and members the program never writes.
constexpr const char* reference_value_script = R"(
import json, pickle, pickletools, sys
call = {"name": "serverexec", "arguments": "{\"command\": \"df -h\"}"}
tags = ["disk", "backup"]
numbers = [0, 1, 255, 256, 65535, 65536, -1, -128, -129, -32768, -65536, 2**31 - 1, -2**31,
           2**31, -2**31 - 1, 2**32, 2**40, -2**40, 2**56, 2**63 - 1, -2**63, 2**63, 2**64 - 1]
floats = [0.0, -0.0, 1.0, 1.5, -2.25, 0.1, 1e300, 5e-324]
value = [
    {"role": "topic", "content": "backup check"},
    {"role": "user", "content": "Grüße, мир, 世界 🙂"},
    {"role": "assistant", "content": "", "function_call": call},
    {"role": "function", "name": "serverexec", "content": "é" * 200},
    {"role": "assistant", "content": None, "extra": {"nested": [[], {}, [1, [2, [3]]]],
                                                    "flags": [True, False, None]}},
    {"role": "user", "content": "ü" * 40000},
    call, call, tags, tags, numbers, floats,
]
for protocol in (2, 3, 4):
    data = pickle.dumps(value, protocol=protocol)
    names = [op.name for op, arg, pos in pickletools.genops(data)]
    print(protocol, data.hex(), names.count("BINGET") + names.count("LONG_BINGET"),
          names.count("FRAME"))
print(json.dumps(value))
)";

TEST(PickleLoad, ReadsReferenceStreamsOfProtocols2To4) {
    auto lines = lines_of(run_python(reference_value_script));
    ASSERT_EQ(lines.size(), 4u);
    std::string expected = Json::parse(lines[3]).dump();
    for (int i = 0; i < 3; ++i) {
        std::istringstream fields(lines[static_cast<std::size_t>(i)]);
        int protocol = 0, references = 0, frames = 0;
        std::string hex;
        fields >> protocol >> hex >> references >> frames;
        SCOPED_TRACE("protocol " + std::to_string(protocol));
        EXPECT_GT(references, 10);  // the stream really shares through the memo
        if (protocol == 4) {
            EXPECT_GE(frames, 2);
        }
        // Dumped text shows types (1 vs 1.0) and member order.
        EXPECT_EQ(load_as_text(from_hex(hex)), expected);
    }
}

TEST(PickleLoad, KeepsEncodedSurrogatesAsTheyAre) {
    auto hex = run_python("import pickle; print(pickle.dumps(['a\\ud800b', {'\\udfff': 1}], 4).hex())");
    Json value = pickle_load(from_hex(lines_of(hex).at(0)));
    EXPECT_EQ(value[0].get<std::string>(), "a\xED\xA0\x80" "b");
    EXPECT_EQ(value[1].begin().key(), "\xED\xBF\xBF");
}

// The reference interpreter runs out of memory on this one: it sizes its memo by the index.
TEST(PickleLoad, KeepsAFarMemoIndexCheap) {
    EXPECT_EQ(load_as_text(from_hex("80 04 5d 28 4e 72 ff ff ff ff 6a ff ff ff ff 65 2e")),
              "[null,null]");
}

// Streams the reference writer never makes but reads, as it reads them.
TEST(PickleLoad, ReadsUnusualStreamsAsTheReferenceDoes) {
    std::string big_mapping = from_hex("80 04 5d 7d 28");  // a mapping past the indexed size
    for (int i = 0; i < 40; ++i) {
        big_mapping += short_text(std::to_string(i % 35));
        big_mapping += from_hex("4b") + static_cast<char>(i);
    }
    big_mapping += from_hex("75 61 2e");

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"repeated key keeps its place, takes the last value",
         from_hex("80 04 5d 7d 28") + short_text("a") + from_hex("4b 01") + short_text("b") +
             from_hex("4b 02") + short_text("a") + from_hex("4b 03 75 61 2e")},
        {"repeated key in a big mapping", big_mapping},
        {"MEMOIZE after BINPUT takes the next free index",
         from_hex("80 02 5d 28") + short_text("x") + from_hex("71 05") + short_text("y") +
             from_hex("94 68 01 68 05 65 2e")},
        {"LONG1 longer than it needs to be",
         from_hex("80 04 5d 28 8a 0c 05 00 00 00 00 00 00 00 00 00 00 00"
                  "8a 0a fe ff ff ff ff ff ff ff ff ff 8a 00 65 2e")},
        {"bytes after STOP are ignored", from_hex("80 04 5d 2e 00 ff 52")},
        {"a second PROTO and an empty FRAME",
         from_hex("80 04 95 00 00 00 00 00 00 00 00 80 03 5d 4e 61 2e")},
        {"a scalar in the memo", from_hex("80 04 5d 28 4d 39 30 94 68 00 65 2e")},
        {"a container replaced by a repeated key stays referable",
         from_hex("80 04 5d 28 7d 28") + short_text("a") + from_hex("5d 94 4b 07 61") +
             short_text("a") + from_hex("4e 75 68 00 65 2e")},
        {"a finished mapping referenced while it is still on the stack",
         from_hex("80 04 5d 28 7d 94") + short_text("k") + from_hex("4e 73 68 00 65 2e")},
    };
    std::string input;
    for (const auto& [name, bytes] : cases) input += to_hex(bytes) + "\n";
    auto expected = lines_of(run_python(
        "import json, pickle, sys\n"
        "for line in sys.stdin: print(json.dumps(pickle.loads(bytes.fromhex(line.strip()))))",
        input));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(load_as_text(cases[i].second), Json::parse(expected[i]).dump()) << cases[i].first;
}

}  // namespace
}  // namespace tarvok
