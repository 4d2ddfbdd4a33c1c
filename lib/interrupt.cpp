#include "lib/interrupt.h"

#include <signal.h>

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

}  // namespace tarvok
