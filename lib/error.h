#pragma once
// The program's failures. Library code throws these; they are caught only where a failure
// becomes a reply text or a message, and once at the top of run().

#include <stdexcept>
#include <string>

#include "lib/source_location.h"

namespace tarvok {

// Every failure remembers where it was raised (the place that constructed it, which is the
// throw expression), so that the diagnostic log can say where it arose. A subclass with a
// constructor of its own takes a SourceLocation defaulted the same way and passes it on.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what, SourceLocation where = SourceLocation::current())
        : std::runtime_error(what), where_(where) {}

    const SourceLocation& where() const noexcept { return where_; }

private:
    SourceLocation where_;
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

// Input larger than the most the program takes of it (a line, an event, a reply).
class TooLargeError : public Error {
public:
    using Error::Error;
};

// An HTTP exchange that did not complete (connection, TLS, timeout, bad URL).
class HttpError : public Error {
public:
    using Error::Error;
};

// An HTTP exchange that ran past its time limit.
class HttpTimeoutError : public HttpError {
public:
    using HttpError::HttpError;
};

// Standard input ended while the program waited for an answer at a prompt.
class InputEndedError : public Error {
public:
    explicit InputEndedError(SourceLocation where = SourceLocation::current())
        : Error("standard input ended while waiting for an answer", where) {}
};

// The user pressed Ctrl+C while the program waited.
class InterruptedError : public Error {
public:
    explicit InterruptedError(SourceLocation where = SourceLocation::current())
        : Error("interrupted", where) {}
};

// The text of errno `error_number` ("No space left on device").
std::string error_text(int error_number);

// The same for a failed open with O_NOFOLLOW, where ELOOP means that the path is a symbolic
// link: "it is a symbolic link, which is not followed".
std::string no_follow_error_text(int error_number);

}  // namespace tarvok
