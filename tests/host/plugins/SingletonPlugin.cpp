// A shared object built with hidden visibility that reaches host singletons,
// loaded by the singleton test to show both sides share one instance.
#include "common/Singleton.h"
#include "host/Config.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT void* PluginGetConfig() {
    return CSingleton<CConfig>::GetInstance();
}
PLUGIN_EXPORT void* PluginNewConfig() {
    return CSingleton<CConfig>::NewInstance();
}
PLUGIN_EXPORT void PluginRemoveConfig() {
    CSingleton<CConfig>::RemoveInstance();
}
