#include "common/SingletonRegistry.h"

#include <map>
#include <memory>
#include <string>

namespace olm {

SingletonSlot* GetSingletonSlot(const char* typeName) {
    // Leaked on purpose: singletons may be released from static destructors of
    // other shared objects, after this library's statics would have gone.
    struct Registry {
        CPlainMutexUtil mutex;
        std::map<std::string, std::unique_ptr<SingletonSlot>> slots GUARDED_BY(mutex);
    };
    static auto* registry = new Registry;
    CPlainMutexLockUtil lock(&registry->mutex);
    std::unique_ptr<SingletonSlot>& slot = registry->slots[typeName];
    if (!slot) {
        slot = std::make_unique<SingletonSlot>();
    }
    return slot.get();
}

} // namespace olm
