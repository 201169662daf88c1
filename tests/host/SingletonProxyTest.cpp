/*
 * Checks that singletons are shared between the test binary and a plugin loaded at run time, and
 * that they are counted by reference. The second test applies the same counting to the transmit
 * proxy: each NewInstance needs its RemoveInstance, and the last one destroys the session object
 * the proxy took over.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/MsgTransmitProxy.h"
#include "support/NullTransmit.h"

namespace {

TEST(SingletonAcrossObjects, ADlopenedObjectSeesTheSameInstance) {
    const std::string path = std::string(TARVO_BIN_DIR) + "/libtest_singleton_plugin.so";
    void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    using GetFn = void* (*)();
    using RemoveFn = void (*)();
    auto get = reinterpret_cast<GetFn>(::dlsym(plugin, "PluginGetConfig"));
    auto add = reinterpret_cast<GetFn>(::dlsym(plugin, "PluginNewConfig"));
    auto remove = reinterpret_cast<RemoveFn>(::dlsym(plugin, "PluginRemoveConfig"));
    ASSERT_TRUE(get && add && remove);

    EXPECT_EQ(get(), nullptr);
    CConfig* mine = CSingleton<CConfig>::NewInstance();
    EXPECT_EQ(get(), mine);
    EXPECT_EQ(add(), mine);
    // One reference from NewInstance here and one from the plugin's add(); the get() calls add
    // none.
    EXPECT_EQ(CSingleton<CConfig>::RefCountForTest(), 2);
    remove();
    // The plugin gave back its own reference only, 2 to 1, so the object lives on.
    EXPECT_EQ(CSingleton<CConfig>::GetInstance(), mine);
    CSingleton<CConfig>::RemoveInstance();
    EXPECT_EQ(get(), nullptr);
    ::dlclose(plugin);
}

class FakeTransmit : public tarvo_test::NullTransmit {
  public:
    explicit FakeTransmit(bool& destroyed) : m_destroyed(destroyed) {}
    ~FakeTransmit() override { m_destroyed = true; }

  private:
    // A reference to the test's variable, because the flag is read after the object is gone.
    bool& m_destroyed;
};

TEST(MsgTransmitProxy, OwnsTheSessionObjectUntilTheLastReferenceGoes) {
    EXPECT_EQ(GetMsgTransmitInstance(), nullptr);
    bool destroyed = false, refusedDestroyed = false;
    CMsgTransmitProxy* proxy = CSingleton<CMsgTransmitProxy>::NewInstance();
    // The second reference is what keeps the object alive through the first RemoveInstance below.
    CSingleton<CMsgTransmitProxy>::NewInstance();
    auto* transmit = new FakeTransmit(destroyed);
    ASSERT_TRUE(proxy->InitProxy(transmit));
    EXPECT_FALSE(proxy->InitProxy(nullptr));
    // It lives on the stack, so a proxy that kept it in spite of the refusal would later delete
    // memory that was never allocated with new.
    FakeTransmit second(refusedDestroyed); // refused: stays the caller's
    EXPECT_FALSE(proxy->InitProxy(&second));
    EXPECT_EQ(GetMsgTransmitInstance(), transmit);

    CSingleton<CMsgTransmitProxy>::RemoveInstance();
    EXPECT_FALSE(destroyed);
    CSingleton<CMsgTransmitProxy>::RemoveInstance();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(refusedDestroyed);
    EXPECT_EQ(GetMsgTransmitInstance(), nullptr);
}

} // namespace
