/*
 * Hands out the process utility in use: the override if one is set, otherwise a built-in instance
 * created on first use. The override is not owned, so it must outlive its use; setting nullptr
 * restores the built-in one.
 */
#include "olm/ProcessUtil.h"

#include <atomic>

#include "LinuxProcessUtil.h"

namespace olm {
namespace {

std::atomic<IProcessUtil*> g_processUtilOverride{nullptr};

} // namespace

IProcessUtil* GetProcessUtil() {
    static CLinuxProcessUtil builtIn;
    IProcessUtil* override = g_processUtilOverride.load();
    return override != nullptr ? override : &builtIn;
}

void SetProcessUtilForTest(IProcessUtil* util) {
    g_processUtilOverride.store(util);
}

} // namespace olm
