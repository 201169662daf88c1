/*
 * Checks three small sources of facts about the host: directories derived from the application
 * directory, a sandbox id read from a file, and the CPU count.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olm/MicroVmSandboxInfo.h"
#include "olm/OSInfo.h"
#include "olm/TarvoPathInfo.h"
#include "olm/ToolUtil.h"
#include "support/WaitFor.h"

namespace {

using tarvo_test::TempDir;
using tarvo_test::WriteFile;

TEST(TarvoPathInfo, DirectoriesFollowTheApplicationDir) {
    // The other two directories sit beside "agent": dropping agent/bin leaves /opt/tarvo, to which
    // globalcfg or tarvo_update is added. The setting is static and outlasts `paths`, so the test
    // sets it again at the end.
    olm::CToolUtil::SetApplicationDirPath("/opt/tarvo/agent/bin");
    olm::CTarvoPathInfo paths;
    EXPECT_EQ(paths.GetTarvoClientPath(), "/opt/tarvo/agent/bin");
    EXPECT_EQ(paths.GetGlobalCfgPath(), "/opt/tarvo/globalcfg");
    EXPECT_EQ(paths.GetUpdatePath(), "/opt/tarvo/tarvo_update");
    olm::CToolUtil::SetApplicationDirPath("");
}

TEST(MicroVmSandboxInfo, IdIsTheTrimmedFileContent) {
    struct Case {
        std::string content;
        std::string id;
    };
    // Besides trimming, reading stops at the first zero byte and after 4096 bytes, so 5000 letters
    // give an id of 4096.
    const std::vector<Case> cases = {
        {"sbx-4711\n", "sbx-4711"},
        {"  sbx-4711 \r\n", "sbx-4711"},
        {"", ""},
        {std::string("sbx\0junk", 8), "sbx"},
        {std::string(5000, 'a'), std::string(4096, 'a')},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(dir.file("id"), c.content));
        EXPECT_EQ(olm::CMicroVmSandboxInfo::GetSandboxIdFrom(dir.file("id")), c.id);
    }
    EXPECT_EQ(olm::CMicroVmSandboxInfo::GetSandboxIdFrom(dir.file("missing")), "");
    EXPECT_EQ(olm::CMicroVmSandboxInfo::GetSandboxIdFrom(dir.path()), "") << "not a file";
}

TEST(OSInfo, CountsAtLeastOneCpu) {
    EXPECT_GE(olm::COSInfo::GetCpuCount(), 1);
}

} // namespace
