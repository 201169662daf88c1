/*
 * Checks MD5 digests of memory buffers and of files, compared as raw bytes or as hex text. The
 * file digest takes a size limit and returns an empty string when the file is missing, too large
 * or a directory. That result cannot be confused with a digest, which has 16 bytes.
 */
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
    // The length is given because the text starts with a zero byte. 0x0f must keep its leading
    // zero, and 0xff must not be widened by its sign.
    EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// The limit is in MiB: the identity code passes 10 for a tool of a few hundred KiB.
TEST(Md5, StreamsFilesWithinTheLimitInMiB) {
    tarvo_test::TempDir dir;
    std::string content;
    for (int i = 0; content.size() < 200 * 1024; ++i) {
        content += std::to_string(i) + ",";
    }
    const std::string path = dir.file("tool");
    ASSERT_TRUE(tarvo_test::WriteFile(path, content));
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(path, 10), CAlgorithmUtil::GetBufferMD5(content));
    // Zero admits nothing of this file; it does not mean "no limit".
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(path, 0), "");

    const std::string oneMiB(1024 * 1024, 'x');
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("exact"), oneMiB));
    // 1048576 bytes just fit a limit of 1; one byte more is refused outright, not digested in
    // part.
    ASSERT_TRUE(tarvo_test::WriteFile(dir.file("over"), oneMiB + "y"));
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.file("exact"), 1),
              CAlgorithmUtil::GetBufferMD5(oneMiB));
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.file("over"), 1), "");

    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.file("missing"), 1), "");
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.path(), 1), "");
}

} // namespace
