#include "common/SingletonRegistry.h"

#include <map>
#include <memory>
#include <string>

namespace olm {

SingletonSlot* GetSingletonSlot(const char* typeName) {
    // Leaked on purpose: singletons may be released from static destructors of
    // other shared objects, after this library's statics would have gone.
    static std::mutex* registryMutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::unique_ptr<SingletonSlot>>;
    std::lock_guard<std::mutex> lock(*registryMutex);
    std::unique_ptr<SingletonSlot>& slot = (*registry)[typeName];
    if (!slot) {
        slot = std::make_unique<SingletonSlot>();
    }
    return slot.get();
}

} // namespace olm
