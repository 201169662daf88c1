/*
 * Decides which IHttpInstance callers get: the test instance while one is installed, otherwise a
 * built-in client created on first use. The provider and certificate setters go to the built-in
 * client even while a test instance is in place.
 */
#include "olm/HttpInstance.h"

#include <atomic>

#include "http/DefaultHttpInstance.h"
#include "http/HttpTransfer.h"

namespace olm {

namespace {

http::CDefaultHttpInstance& BuiltInInstance() {
    // Leaked on purpose: other libraries' static destructors may still use it.
    static auto* instance = new http::CDefaultHttpInstance;
    return *instance;
}

std::atomic<IHttpInstance*> s_testInstance{nullptr};

} // namespace

IHttpInstance* GetHttpInstance() {
    if (IHttpInstance* installed = s_testInstance.load()) {
        return installed;
    }
    return &BuiltInInstance();
}

void SetHttpInstanceForTest(IHttpInstance* instance) {
    // Passing nullptr brings the built-in client back. The instance is not owned here and must
    // outlive its use.
    s_testInstance.store(instance);
}

void SetHttpDomainProvider(HttpDomainProvider provider) {
    BuiltInInstance().SetDomainProvider(provider);
}

void SetHttpCertFilePath(const std::string& path) {
    BuiltInInstance().SetCertFilePath(path);
}

void SetHttpTransfersAborted(bool aborted) {
    http::AbortHttpTransfers(aborted);
}

} // namespace olm
