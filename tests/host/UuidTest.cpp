/*
 * Tests the check of UUID text and the reading of machine facts through an external tool. Shell
 * scripts take the tool's place: one records its arguments and prints a padded answer, others
 * fail, hang or never stop writing. In the bad cases the getters must return an empty string, and
 * within bounded time.
 */
#include "host/Uuid.h"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/WaitFor.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::TempDir;
using tarvo_test::WriteFile;

// Writes an executable shell script, the stand-in for the dmidecode tool.
std::string WriteTool(const std::string& path, const std::string& body) {
    EXPECT_TRUE(WriteFile(path, "#!/bin/sh\n" + body));
    ::chmod(path.c_str(), 0700);
    return path;
}

TEST(Uuid, IsUuidFormatTable) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Either case of letters is fine. The rejected ones are near misses: one character too few or
    // too many, an underscore for a dash, a G, and a text of the right 36 characters with its
    // dashes shifted by one.
    const Case cases[] = {
        {"4C4C4544-0042-3510-8052-B4C04F384D32", true},
        {"4c4c4544-0042-3510-8052-b4c04f384d32", true},
        {"4C4C4544004235108052B4C04F384D32", false},
        {"4C4C4544-0042-3510-8052-B4C04F384D3", false},
        {"4C4C4544-0042-3510-8052-B4C04F384D321", false},
        {"4C4C4544-0042-3510-8052_B4C04F384D32", false},
        {"4C4C4544-0042-3510-8052-B4C04F384D3G", false},
        {"-4C4C4544-0042-3510-8052-B4C04F384D3", false},
        {"", false},
    };
    CUuid uuid;
    for (const Case& c : cases) {
        EXPECT_EQ(uuid.IsUuidFormat(c.text), c.ok) << c.text;
    }
}

TEST(Uuid, RunsTheToolWithFixedArgumentsAndNoShell) {
    TempDir dir;
    // Shell syntax in the path must stay part of the file name.
    const std::string tool =
        WriteTool(dir.file("tool dir;$(false)/dmidecode"),
                  "printf '%s\\n' \"$#\" \"$@\" >> \"$(dirname \"$0\")/args\"\n"
                  "echo '# dmidecode 3.4'\n"
                  "echo \"  value of $2  \"\n");
    struct Case {
        // A pointer to member, so that one loop can run all the getters against the same script.
        std::string (CUuid::*getter)(const std::string&);
        const char* keyword;
    };
    const Case cases[] = {
        {&CUuid::GetBiosUuid, "system-uuid"},
        {&CUuid::GetSystemSn, "system-serial-number"},
        {&CUuid::GetSystemManufacturer, "system-manufacturer"},
        {&CUuid::GetChassisAssertTag, "chassis-asset-tag"},
        {&CUuid::GetSystemVersion, "system-version"},
    };
    CUuid uuid;
    std::string expectedArgs;
    for (const Case& c : cases) {
        // The script prints a line starting with # first and puts spaces around the value; neither
        // may show up in the result.
        EXPECT_EQ((uuid.*c.getter)(tool), std::string("value of ") + c.keyword);
        // The script appends its argument count and then each argument on a line, so one call adds
        // "2", "-s" and the keyword.
        expectedArgs += std::string("2\n-s\n") + c.keyword + "\n";
    }
    EXPECT_EQ(ReadFile(dir.file("tool dir;$(false)/args")), expectedArgs);
}

TEST(Uuid, GivesNothingWhenTheToolCannotAnswer) {
    TempDir dir;
    CUuid uuid;
    // Lowered so that the endless and the hanging script are cut off quickly.
    uuid.SetToolLimits(300, 1024);
    // Output followed by a non-zero exit code does not count, so "partial" must not come back.
    const std::string failing = WriteTool(dir.file("failing"), "echo partial\nexit 3\n");
    // With exec the sleep takes over the shell's process, so stopping that one process leaves no
    // child behind.
    const std::string hanging = WriteTool(dir.file("hanging"), "echo early\nexec sleep 30\n");
    const std::string flooding = WriteTool(dir.file("flooding"), "exec yes\n");

    EXPECT_EQ(uuid.GetBiosUuid(""), "");
    EXPECT_EQ(uuid.GetBiosUuid(dir.file("missing")), "");
    EXPECT_EQ(uuid.GetBiosUuid(failing), "");
    EXPECT_EQ(uuid.GetBiosUuid(flooding), "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uuid.GetBiosUuid(hanging), "");
    // Far below the 30 s of the sleep, so the getter gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
