/*
 * Takes one ConnectionLimits, with room for three connections and two per address, through opens
 * and closes whose verdicts depend on the counts left by the steps before, so their order matters.
 */
#include "gateway/connection_limits.h"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

using Verdict = ConnectionLimits::Verdict;

TEST(ConnectionLimits, TheTotalAndEachAddressesShare) {
    ConnectionLimits limits(3, 2);
    EXPECT_EQ(limits.open("10.0.0.1"), Verdict::admitted);
    EXPECT_EQ(limits.open("10.0.0.1"), Verdict::admitted);
    EXPECT_EQ(limits.open("10.0.0.1"), Verdict::client_full);
    EXPECT_EQ(limits.open("10.0.0.2"), Verdict::admitted);
    EXPECT_EQ(limits.open("10.0.0.3"), Verdict::full);
    // A connection made room for goes beyond the total, never beyond its address's share.
    EXPECT_EQ(limits.open("10.0.0.1", true), Verdict::client_full);
    EXPECT_EQ(limits.open("10.0.0.3", true), Verdict::admitted);
    // The three refusals were not counted.
    EXPECT_EQ(limits.open_count(), 4u);

    // Two remain open, so one more fits before the total is reached again.
    limits.close("10.0.0.1");
    limits.close("10.0.0.3");
    EXPECT_EQ(limits.open("10.0.0.1"), Verdict::admitted);
    EXPECT_EQ(limits.open("10.0.0.3"), Verdict::full);
    EXPECT_EQ(limits.open_count(), 3u);
}

}  // namespace
}  // namespace tarvok
