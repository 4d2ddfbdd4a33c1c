#include "lib/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "lib/error.h"
#include "support/interrupt_handler.h"

namespace tarvok {
namespace {

// The two ends of a pipe, closed on destruction.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        for (int end : ends)
            if (end >= 0) close(end);
    }
    void close_writer() {
        close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

// The scheduler's state of thread `tid` of this process ('R' running, 'S' sleeping, ...).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto after_name = text.rfind(") ");
    return after_name == std::string::npos ? '?' : text[after_name + 2];
}

using WaitUntilReadable = testing::WithInterruptHandler;

TEST_F(WaitUntilReadable, ReturnsForDataAndForTheEndOfInput) {
    Pipe data;
    ASSERT_EQ(write(data.ends[1], "y\n", 2), 2);
    EXPECT_NO_THROW(wait_until_readable(data.ends[0]));
    Pipe ended;
    ended.close_writer();
    EXPECT_NO_THROW(wait_until_readable(ended.ends[0]));
}

// A Ctrl+C that came after the prompt was shown but before the wait began must not be lost
// until the user types more: a plain read() would block here for good.
TEST_F(WaitUntilReadable, AnInterruptFromJustBeforeTheWaitEndsIt) {
    Pipe silent;
    raise(SIGINT);
    EXPECT_THROW(wait_until_readable(silent.ends[0]), InterruptedError);
    EXPECT_TRUE(interrupt_requested());
}

TEST_F(WaitUntilReadable, AnInterruptDuringTheWaitEndsIt) {
    Pipe silent;
    const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t waiter_thread = pthread_self();
    std::thread interrupter([&] {
        while (thread_state(waiter) != 'S') std::this_thread::yield();
        pthread_kill(waiter_thread, SIGINT);
    });
    EXPECT_THROW(wait_until_readable(silent.ends[0]), InterruptedError);
    interrupter.join();
}

}  // namespace
}  // namespace tarvok
