#include "lib/interrupt.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <csignal>

#include "lib/error.h"

namespace tarvok {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_sigint(int) { interrupted = 1; }

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read must return and look at the flag
    sigaction(SIGINT, &action, nullptr);
}

bool interrupt_requested() { return interrupted != 0; }

void clear_interrupt() { interrupted = 0; }

void throw_if_interrupted() {
    if (interrupted) throw InterruptedError();
}

void wait_until_readable(int fd) {
    // With SIGINT blocked, the flag is checked and ppoll then lets the signal in for its wait
    // alone: one that came in between is delivered as the wait begins and ends it.
    sigset_t sigint, before, during;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &before);
    during = before;
    sigdelset(&during, SIGINT);
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    while (!interrupted) {
        if (ppoll(&readable, 1, nullptr, &during) >= 0 || errno != EINTR) break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw_if_interrupted();
}

}  // namespace tarvok
