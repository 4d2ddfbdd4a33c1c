#pragma once
// The program's failures. Library code throws these; they are caught only where a failure
// becomes a reply text or a message, and once at the top of run().

#include <stdexcept>
#include <string>

namespace tarvok {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A history file (or any pickle stream) that can't be read.
class UnreadableError : public Error {
public:
    using Error::Error;
};

// A file or directory that can't be read, written or created.
class FileError : public Error {
public:
    using Error::Error;
};

// An HTTP exchange that did not complete (connection, TLS, timeout, bad URL).
class HttpError : public Error {
public:
    using Error::Error;
};

// Standard input ended while the program waited for an answer at a prompt.
class InputEndedError : public Error {
public:
    InputEndedError() : Error("standard input ended while waiting for an answer") {}
};

// The user pressed Ctrl+C while the program waited.
class InterruptedError : public Error {
public:
    InterruptedError() : Error("interrupted") {}
};

}  // namespace tarvok
