#pragma once
// Answers of chat-completions model servers, for the conformance tests: written from the
// format's public documentation, in the styles the common servers are documented to write
// (hosted APIs, vLLM, llama.cpp's server, Ollama's compatible endpoint). Each one is read by
// ModelAnswerReader cut at every byte, and served to the built gateway between the built zib
// and a fake model server.

#include <string>
#include <vector>

namespace tarvok::testing {

// What one side made of a fixture: a value, or the failure's error code.
struct Outcome {
    std::string value;    // JSON text; "" on failure
    std::string failure;  // the error code; "" on success
};

struct ModelFixture {
    std::string name;
    int status = 200;
    std::string content_type;
    std::string body;
    // What ModelAnswerReader reads: {"text": ..., "calls": [[name, arguments], ...],
    // "finish_reason": ...}.
    Outcome read;
    // The message record the gateway replies with when the model server answers every request
    // with this fixture (a call is passed on only when it is of an offered tool).
    Outcome reply;
    // How many requests the gateway then makes for one of zib's.
    int requests = 1;
};

const std::vector<ModelFixture>& model_fixtures();

// The fixture named `name`; throws when there is none.
const ModelFixture& model_fixture(const std::string& name);

// The data lines of a stream: "data: {data}" and `end` for each.
std::string data_events(const std::vector<std::string>& datas, const std::string& end = "\n\n");

}  // namespace tarvok::testing
