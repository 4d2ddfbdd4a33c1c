#pragma once
// Ctrl+C as the program sees it: the SIGINT handler only records the interrupt, and the waits
// (reading input, HTTP exchanges, child processes) check the record and end in an orderly way.

namespace tarvok {

// Installs the SIGINT handler (without SA_RESTART, so blocking reads return with EINTR).
void install_interrupt_handler();

// True once SIGINT has arrived since start-up or the last clear_interrupt().
bool interrupt_requested();

// Forgets a recorded interrupt (after it has been handled, e.g. by stopping a child process).
void clear_interrupt();

// Throws InterruptedError when an interrupt has been recorded.
void throw_if_interrupted();

// Waits until `fd` can be read without blocking (data, its end, or an error). Throws
// InterruptedError when SIGINT arrives before, also one that arrives just before the wait
// begins: the signal is held back until the wait can see it.
void wait_until_readable(int fd);

}  // namespace tarvok
