#pragma once

#include <atomic>

#include "common/Export.h"
#include "olm/PlainMutexUtil.h"

namespace olm {

// One slot per singleton type, shared by every shared object of the process.
// A template's static members would be duplicated in each object that is built
// with hidden visibility, so the slots live in libolm and are found by type name.
struct SingletonSlot {
    CPlainMutexUtil mutex;
    std::atomic<void*> instance{nullptr};
    long refs GUARDED_BY(mutex) = 0;
};

// Returns the slot for `typeName`, creating it on first use. Never null; the
// slot lives until the process ends.
OLM_API SingletonSlot* GetSingletonSlot(const char* typeName);

} // namespace olm
