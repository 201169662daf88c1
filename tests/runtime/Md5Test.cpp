#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "olm/AlgorithmUtil.h"
#include "support/WaitFor.h"

namespace {

using olm::CAlgorithmUtil;

TEST(Md5, DigestsBuffersAsSixteenRawBytes) {
    EXPECT_EQ(CAlgorithmUtil::GetBufferMD5("abc").size(), 16u);
    EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetBufferMD5("abc")),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetBufferMD5("")),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Md5, StreamsFilesWithinTheLimit) {
    tarvo_test::TempDir dir;
    std::string content;
    for (int i = 0; content.size() < 200 * 1024; ++i) {
        content += std::to_string(i) + ",";
    }
    const std::string path = dir.file("tool");
    ASSERT_TRUE(tarvo_test::WriteFile(path, content));

    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(path, content.size()),
              CAlgorithmUtil::GetBufferMD5(content));
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(path, content.size() - 1), "");
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.file("missing"), 1 << 20), "");
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.path(), 1 << 20), "");
}

} // namespace
