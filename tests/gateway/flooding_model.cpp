/*
 * Listens on a loopback port, gives each accepted connection a thread of its own and writes it a
 * set amount of streamed content as fast as the socket takes it. The acceptor thread adds the
 * records and threads under the mutex; an answering thread changes its record's flags through
 * changed(), which wakes wait_settled(). Shutting the sockets down is what frees blocked threads,
 * so the destructor does that before it joins them and closes descriptors last.
 */
#include "flooding_model.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "streaming_model.h"

namespace tarvok::testing {
namespace {

constexpr std::size_t piece_bytes = 16 * 1024;

// Sends all of `bytes` on the non-blocking `fd`; `stuck` is told whenever a second passes
// without progress, and again when it moves on. False when the connection has gone.
bool send_all(int fd, std::string_view bytes, const std::function<void(bool)>& stuck) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE
        // could end the whole test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            const int ready = poll(&writable, 1, 1000);
            if (ready == 0) {
                stuck(true);
                continue;
            }
            stuck(false);
            if (writable.revents & (POLLERR | POLLHUP)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

FloodingModel::FloodingModel(std::size_t content_bytes) : content_bytes_(content_bytes) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is 0, so the kernel picks a free one at bind, and getsockname() writes
    // it back for port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the flooding model server cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FloodingModel::~FloodingModel() {
    {
        // Setting the flag under the lock leaves no gap: a connection is either registered already
        // and cut here, or accept_loop() sees the flag and closes it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& answer : answers_) shutdown(answer->fd, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);
    // The acceptor goes first because it alone adds to threads_. The mutex is not held while
    // joining, since the answering threads take it in changed().
    acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
    for (const auto& answer : answers_) close(answer->fd);
    close(listener_);
}

std::string FloodingModel::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void FloodingModel::accept_loop() {
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        auto answer = std::make_shared<Answer>();
        answer->fd = fd;
        answers_.push_back(answer);
        threads_.emplace_back([this, answer] { this->answer(answer); });
    }
}

void FloodingModel::changed(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
}

void FloodingModel::answer(std::shared_ptr<Answer> answer) {
    // The request: its head, then as many bytes as it announces.
    std::string request;
    char buffer[65536];
    std::size_t body_end = std::string::npos;
    while (body_end == std::string::npos || request.size() < body_end) {
        const ssize_t got = recv(answer->fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (body_end == std::string::npos && head_end != std::string::npos) {
            const std::size_t length_at = request.find("Content-Length: ");
            // Without the header the search gives npos, which is not below head_end, so the length
            // is 0. With head_end at 100 and a length of 20, the request ends at 100 + 4 + 20 =
            // 124.
            const std::size_t length =
                length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
            body_end = head_end + 4 + length;
        }
    }
    // send_all() learns that the reader holds back from EAGAIN, which a blocking socket would not
    // return. The request was read before this, with blocking calls.
    fcntl(answer->fd, F_SETFL, fcntl(answer->fd, F_GETFL) | O_NONBLOCK);
    const auto stuck = [this, &answer](bool now) { changed([&] { answer->stuck = now; }); };
    const std::string event =
        chunk_event(R"({"content": ")" + std::string(piece_bytes, 'x') + "\"}");
    if (!send_all(answer->fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
                  stuck))
        return;
    // Whole events only, so the amount is rounded up: 40000 bytes take three events, 49152 bytes
    // of content.
    for (std::size_t sent = 0; sent < content_bytes_; sent += piece_bytes)
        if (!send_all(answer->fd, event, stuck)) return;
    if (!send_all(answer->fd, chunk_event("{}", "\"stop\"") + "data: [DONE]\n\n", stuck)) return;
    shutdown(answer->fd, SHUT_WR);
    // Finished means that the kernel took the last bytes, not that the client has read them.
    changed([&] { answer->finished = true; });
}

bool FloodingModel::wait_settled(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
        if (answers_.size() < count) return false;
        for (const auto& answer : answers_)
            if (!answer->finished && !answer->stuck) return false;
        return true;
    });
}

std::size_t FloodingModel::finished() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& answer : answers_) count += answer->finished ? 1 : 0;
    return count;
}

}  // namespace tarvok::testing
