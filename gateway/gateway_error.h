#pragma once
// The failures the gateway answers with an error reply: the HTTP status of the reply and the
// `code` that the client reads, in the client's own words where it knows the failure.

#include <string>

#include "lib/error.h"
#include "protocol/error_codes.h"

namespace tarvok {

// what() is the code, a fixed text: no model server's message, URL or request text goes to
// the client. `detail` says more, for the request log only. The status only tells the request
// log and other readers what kind of failure it was: the client reads the body alone.
class GatewayError : public Error {
public:
    GatewayError(int status, const std::string& code, std::string detail = "",
                 SourceLocation where = SourceLocation::current())
        : Error(code, where), status_(status), detail_(std::move(detail)) {}

    int status() const noexcept { return status_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    int status_;
    std::string detail_;
};

}  // namespace tarvok
