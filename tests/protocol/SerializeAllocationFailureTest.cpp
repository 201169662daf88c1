// An allocation that fails while Serialize renders a new context must not leave
// the thread's rendered envelope parts half written for the next message.
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/CodecTestSupport.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolKey.h"
#include "support/DefaultKey.h"

namespace {

// On this thread, the n-th allocation from now of at least kLargeBytes fails
// (0: none fails). The test's own allocations stay below that size.
constexpr std::size_t kLargeBytes = 512;
thread_local int t_failLargeAllocation = 0;

} // namespace

// Replaced for this test binary, the plain and nothrow forms together (so that
// every delete they pair with is free): malloc, with the failure above.
void* operator new(std::size_t size) {
    if (size >= kLargeBytes && t_failLargeAllocation > 0 && --t_failLargeAllocation == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

using tarvo_test::kDefaultKey;

stEnvelopeContext Context(const std::string& appVersion) {
    stEnvelopeContext context;
    context.strAppVersion = appVersion;
    context.strIdentityIp = "10.1.2.3";
    context.strMachineUuid = "uuid-42";
    context.strDefaultKey = kDefaultKey;
    return context;
}

// The envelope text of a classic message with sequence number 7.
bool SerializeWithSeq7(const stEnvelopeContext& context, std::string& envelope) {
    CProtocolKey::GetInstance()->SetProtocolSeqForTest(6);
    std::string type = "T_MSG_A";
    std::string body;
    return CProtocol::SerializeWith(context, type, "{\"a\":1}", "trace", body, "") &&
           CProtocol::OpenBody(body, false, kDefaultKey, envelope);
}

class SerializeAllocationFailure : public codec_test::CodecTest {};

// Each run is on a fresh thread, so its buffers grow (allocate) when the long
// context is rendered; the first, second and third large allocation fail in turn.
TEST_F(SerializeAllocationFailure, TheNextMessageRendersTheContextAgain) {
    CProtocolKey::GetInstance()->SetProtocolKeyForTest(std::string(32, 'K'));
    const stEnvelopeContext before = Context("3.2.1");
    const stEnvelopeContext after = Context(std::string(600, 'v'));
    std::string expected;
    std::thread([&] { EXPECT_TRUE(SerializeWithSeq7(after, expected)); }).join();
    ASSERT_FALSE(expected.empty());

    for (int failing = 1; failing <= 3; ++failing) {
        bool firstSent = false;
        bool retrySent = false;
        std::string envelope;
        std::thread([&] {
            firstSent = SerializeWithSeq7(before, envelope);
            t_failLargeAllocation = failing;
            std::string lost;
            SerializeWithSeq7(after, lost); // fails, or succeeds past the failing one
            t_failLargeAllocation = 0;
            retrySent = SerializeWithSeq7(after, envelope);
        }).join();
        EXPECT_TRUE(firstSent) << failing;
        EXPECT_TRUE(retrySent) << failing;
        EXPECT_EQ(envelope, expected) << "large allocation " << failing << " failed";
    }
}

} // namespace
