/*
 * Checks how libcurl is loaded at run time, once with a library name that does not exist and once
 * with the default. The function table from Get is what PerformHttpTransfer works with, and a null
 * table has to end in a failed result.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/http/CurlLibrary.h"
#include "../runtime/http/HttpTransfer.h"
#include "support/LogCapture.h"

namespace {

using olm::http::CCurlLibrary;
using olm::http::CurlFunctions;

// A host without libcurl: every caller, on any thread, gets "no library", the
// absence is logged once, and a request fails before it starts instead of crashing.
TEST(HttpCurlLibrary, MissingLibraryFailsEveryRequestCleanlyAndIsLoggedOnce) {
    tarvo_test::LogCapture log;
    CCurlLibrary missing("libtarvo-no-such-curl.so.4");
    // The slots start as a non-null marker that is never dereferenced, so a thread that failed to
    // store its null would show.
    std::vector<const CurlFunctions*> seen(4, reinterpret_cast<const CurlFunctions*>(1));
    std::vector<std::thread> callers;
    for (auto& slot : seen) {
        // Each thread writes its own element and the vector does not grow meanwhile, so no lock is
        // needed.
        callers.emplace_back([&missing, &slot] { slot = missing.Get(); });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(seen, std::vector<const CurlFunctions*>(4, nullptr));
    EXPECT_EQ(nullptr, missing.Get());

    olm::http::HttpTransferRequest request;
    request.url = "http://127.0.0.1:1/";
    const olm::http::HttpTransferResult result =
        olm::http::PerformHttpTransfer(request, missing.Get());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(-1, result.curlCode);
    EXPECT_EQ(0, result.httpCode);

    const std::vector<std::string> records = log.Lines();
    // Four threads and one later call asked for the library, yet a single record may appear.
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos, records[0].find("cannot load libtarvo-no-such-curl.so.4"));
}

TEST(HttpCurlLibrary, DefaultLibraryResolvesEveryFunctionOnce) {
    const CurlFunctions* curl = CCurlLibrary::Default().Get();
    ASSERT_NE(nullptr, curl);
    EXPECT_EQ(curl, CCurlLibrary::Default().Get());
    EXPECT_STREQ("No error", curl->easyStrerror(CURLE_OK));
}

} // namespace
