/*
 * Checks the event descriptor through poll(), as a waiting thread would see it: being looked at
 * leaves the signalled state alone, while draining it or putting a newly opened event in its place
 * ends it.
 */
#include "olm/EventFd.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace {

// The zero timeout makes poll() report the present state and return at once, so checking for an
// unsignalled event costs no wait.
bool Readable(const olm::CEventFd& event) {
    pollfd watch{event.get(), POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

TEST(EventFdTest, ReadableOnceSignalledAndStaysSoUntilReplaced) {
    olm::CEventFd event = olm::CEventFd::Open();
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(Readable(event));
    event.Signal();
    EXPECT_TRUE(Readable(event));
    event.Signal();
    EXPECT_TRUE(Readable(event)) << "polling does not consume the signal";

    event = olm::CEventFd::Open();
    EXPECT_FALSE(Readable(event)) << "a replaced event starts unsignalled";

    olm::CEventFd closed;
    EXPECT_FALSE(closed.valid());
    closed.Signal(); // does nothing
    closed.Drain();
}

TEST(EventFdTest, DrainingTakesEverySignalAndTheNextOneCountsAgain) {
    olm::CEventFd event = olm::CEventFd::Open();
    ASSERT_TRUE(event.valid());
    event.Drain(); // nothing to take: does not block
    event.Signal();
    event.Signal();
    event.Drain();
    EXPECT_FALSE(Readable(event)) << "one drain takes both signals";
    event.Signal();
    EXPECT_TRUE(Readable(event));
}

} // namespace
