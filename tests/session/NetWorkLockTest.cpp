// The session lock is ranked and refuses re-entry: debug builds report a path
// that takes it twice or out of order (the whole suite runs with the check on).
#include <string>
#include <vector>

#include "olm/LockOrder.h"
#include "session/NetWorkFixture.h"

namespace session_test {
namespace {

std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
}

void Record(const char* report) {
    Reports().emplace_back(report);
}

class NetWorkLockTest : public NetWorkFixture {};

TEST_F(NetWorkLockTest, TakingTheSessionLockAgainIsReportedInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "built with NDEBUG: the mutexes do not check";
#endif
    Create();
    ASSERT_TRUE(net->Connect());
    Reports().clear();
    const olm::CLockOrder::Handler previous = olm::CLockOrder::SetHandlerForTest(&Record);
    {
        olm::CMutexLockUtil held(&net->SessionLockForTest());
        net->DisConnect(false);
    }
    net->errorEvent(olm::CTcpClientSession::EVENT_PEER_CLOSED, 0, "closed");
    olm::CLockOrder::SetHandlerForTest(previous);
    EXPECT_EQ(Reports(),
              std::vector<std::string>{"the session lock taken again by the thread holding it"})
        << "the public forms take the lock once; a holder reaching one is reported";
}

} // namespace
} // namespace session_test
