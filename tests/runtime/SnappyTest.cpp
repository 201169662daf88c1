/*
 * Checks Snappy compression through CZipUtil: text comes back unchanged, repetitive text shrinks,
 * and damaged or oversized input is refused with the output emptied.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "olm/ZipUtil.h"

namespace {

using olm::CZipUtil;

// Keeps the low byte of each generator value, so nul and non-ASCII bytes can occur; the fixed seed
// repeats the same text in each run.
std::string RandomText(std::size_t n) {
    std::mt19937 rng(3);
    std::string text(n, '\0');
    for (auto& c : text) {
        c = static_cast<char>(rng());
    }
    return text;
}

TEST(Snappy, RoundTripsAndCompressesRepetitiveText) {
    std::string repetitive;
    while (repetitive.size() < 1 << 20) {
        repetitive += R"({"type":"T_MSG_PLUGIN_HEARTS","data":[]},)";
    }
    for (const std::string& text :
         {std::string(), std::string("a"), RandomText(70000), repetitive}) {
        const std::string packed = CZipUtil::CompressBySnappy(text);
        std::string unpacked;
        ASSERT_TRUE(CZipUtil::UncompressBySnappy(packed, unpacked));
        EXPECT_EQ(unpacked, text);
    }
    EXPECT_LT(CZipUtil::CompressBySnappy(repetitive).size(), repetitive.size() / 10);
}

TEST(Snappy, RejectsDamagedOrOversizedInput) {
    const std::string text = RandomText(1000);
    const std::string packed = CZipUtil::CompressBySnappy(text);
    std::string out;
    EXPECT_TRUE(CZipUtil::UncompressBySnappy(packed, out, 1000));
    // The text is 1000 bytes long, so a limit of 1000 just admits it and 999 does not.
    EXPECT_FALSE(CZipUtil::UncompressBySnappy(packed, out, 999));
    EXPECT_TRUE(out.empty());

    // Header claiming ~4 GiB with almost no body: refused before allocating.
    const std::string huge("\xff\xff\xff\xff\x0f\x00", 6);
    // The third entry sets the continuation bit in all six bytes, so its length header never ends.
    const std::string damaged[] = {packed.substr(0, packed.size() - 1), packed.substr(0, 3),
                                   std::string("\xff\xff\xff\xff\xff\xff", 6), huge};
    for (const std::string& data : damaged) {
        out = "stale";
        EXPECT_FALSE(CZipUtil::UncompressBySnappy(data, out)) << data.size();
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
