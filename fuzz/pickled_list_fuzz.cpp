// Feeds arbitrary bytes to the history reader that reads in place, and checks it against
// pickle_load: both refuse the same streams with the same message; of a stream they read, each
// item gives the same JSON text (and its length) and the list writes the stream pickle_dump
// writes. Any difference aborts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json_text.h"
#include "lib/pickle.h"
#include "lib/pickled_list.h"

namespace {

class StringSink final : public tarvok::PickleSink {
public:
    explicit StringSink(std::string_view stream) : stream_(stream) {}
    void write(std::string_view bytes) override { out.append(bytes); }
    void copy(std::size_t offset, std::size_t size) override {
        out.append(stream_.substr(offset, size));
    }
    std::string out;

private:
    std::string_view stream_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tarvok::Json reference;
    std::string refusal;
    try {
        reference = tarvok::pickle_load(bytes);
    } catch (const tarvok::UnreadableError& e) {
        refusal = e.what();
    }
    try {
        const tarvok::PickledList list = tarvok::PickledList::read(bytes);
        if (!refusal.empty() || list.size() != reference.size()) std::abort();
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string expected, text;
            tarvok::write_json_text(reference[i], expected);
            list.append_json_text(i, text);
            if (text != expected || list.json_text_size(i) != expected.size() ||
                tarvok::to_json_text(*list.at(i)) != expected)
                std::abort();
        }
        std::string expected_stream;
        tarvok::pickle_dump(reference, expected_stream);
        StringSink sink(bytes);
        list.write(sink);
        if (sink.out != expected_stream) std::abort();
    } catch (const tarvok::UnreadableError& e) {
        if (refusal != e.what()) std::abort();
    }
    return 0;
}
