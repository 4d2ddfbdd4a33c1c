#pragma once
// A fake model server that answers every request with one long chat-completions stream, as
// fast as its client takes it, and tells how far each answer got: for the tests of a gateway
// whose clients don't read.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvok::testing {

class FloodingModel {
public:
    // Each answer carries `content_bytes` bytes of content ("x"), in events of 16 KiB of it.
    explicit FloodingModel(std::size_t content_bytes);
    // Cuts every answer still under way.
    ~FloodingModel();
    FloodingModel(const FloodingModel&) = delete;
    FloodingModel& operator=(const FloodingModel&) = delete;

    std::string url(const std::string& path = "") const;

    // Waits until `count` answers have begun and each has either been written whole or has
    // not moved on for a second (its reader holds back). False when that takes a minute.
    bool wait_settled(std::size_t count);
    // Answers written whole so far.
    std::size_t finished() const;

private:
    struct Answer {
        int fd = -1;
        bool finished = false;
        bool stuck = false;
    };

    void accept_loop();
    void answer(std::shared_ptr<Answer> answer);
    void changed(const std::function<void()>& change);

    std::size_t content_bytes_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Answer>> answers_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tarvok::testing
