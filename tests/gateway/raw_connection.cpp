/*
 * Talks to a server on loopback in plain bytes, so that tests can send broken or unfinished
 * requests and see exactly what comes back. All input passes through fill(), which appends to
 * received_; the reading calls cut their part off the front and leave the rest for the next call.
 * searched_ says how far received_ has been searched and returns to zero when the front is cut.
 * Once ended_ is set, no more is read from the socket.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarvok::testing {

RawConnection::RawConnection(int port, const std::string& from, int receive_buffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the window scale TCP can use is settled in the handshake.
    if (receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect to port " << port << " from " << from << ": "
                      << strerror(errno);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Goes on after partial writes. MSG_NOSIGNAL makes a connection closed by the peer return false
// instead of raising SIGPIPE, which would end the test program.
bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Does one recv at most. False means the deadline passed or the stream ended, and only the latter
// sets ended_.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::string RawConnection::read_until(std::string_view delimiter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t found;
    // Only what arrived since the last look is searched: a long stream is read in linear time.
    while ((found = received_.find(delimiter, searched_)) == std::string::npos) {
        // Steps back by one less than the delimiter's length, in case it arrived split: with 10
        // bytes in and a delimiter of 4, the search resumes at 7.
        searched_ =
            received_.size() >= delimiter.size() ? received_.size() - delimiter.size() + 1 : 0;
        if (!fill(deadline)) {
            // Without the delimiter, the caller gets all that arrived, possibly nothing.
            std::string all = std::move(received_);
            received_.clear();
            searched_ = 0;
            return all;
        }
    }
    std::string text = received_.substr(0, found + delimiter.size());
    received_.erase(0, found + delimiter.size());
    searched_ = 0;
    return text;
}

std::string RawConnection::read_response() {
    std::string head = read_until("\r\n\r\n");
    const std::size_t at = head.find("Content-Length: ");
    // A chunked body is not read here and stays for read_until.
    if (at == std::string::npos) return head;
    std::size_t length = std::stoul(head.substr(at + 16));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received_.size() < length && fill(deadline)) {
    }
    // The body may be short if time ran out or the connection ended.
    length = std::min(length, received_.size());
    head += received_.substr(0, length);
    received_.erase(0, length);
    searched_ = 0;
    return head;
}

bool RawConnection::closed_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) received_.clear();
    searched_ = 0;
    // False means the connection was still open at the limit; bytes that arrived meanwhile are
    // dropped.
    return ended_;
}

std::string http_post(const std::string& path, const std::string& body,
                      const std::string& headers) {
    // Each line in headers must bring its own line end, since Content-Length follows directly.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tarvok::testing
