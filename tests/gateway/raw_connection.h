#pragma once
// A plain TCP connection to a server on loopback, for tests that speak HTTP byte by byte: slow
// and hostile clients, and clients that go away.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok::testing {

class RawConnection {
public:
    // Connects to 127.0.0.1:`port` from the loopback address `from`; a failure to connect fails
    // the test. A `receive_buffer` other than 0 fixes the socket's receive buffer at about that
    // many bytes (for a client that does not read).
    explicit RawConnection(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all of `bytes`; false when the connection would not take them.
    bool send(std::string_view bytes);
    // Reads until what was received holds `delimiter`, the peer closes, or 10 seconds pass;
    // returns everything received so far (what follows the delimiter stays for later calls).
    std::string read_until(std::string_view delimiter);
    // One whole response: the head and a body of its Content-Length.
    std::string read_response();
    // True when the peer closes the connection within `limit` (bytes before are dropped).
    bool closed_within(std::chrono::seconds limit = std::chrono::seconds(10));
    // Closes it now.
    void close();

private:
    // Reads what is there, waiting until `deadline`; false at the end or on a failure.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string received_;
    std::size_t searched_ = 0;  // received_ holds no delimiter that begins before this
    bool ended_ = false;
};

// A whole HTTP/1.1 POST with a body.
std::string http_post(const std::string& path, const std::string& body,
                      const std::string& headers = "");

}  // namespace tarvok::testing
