#pragma once
// A test fixture with the program's SIGINT handler installed, and the previous handler and a
// clear record of interrupts restored afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include "lib/interrupt.h"

namespace tarvok::testing {

class WithInterruptHandler : public ::testing::Test {
protected:
    void SetUp() override {
        sigaction(SIGINT, nullptr, &previous_);
        install_interrupt_handler();
    }
    void TearDown() override {
        clear_interrupt();
        sigaction(SIGINT, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

}  // namespace tarvok::testing
