#include "http/CurlGlobal.h"

#include <mutex>

#include <curl/curl.h>

namespace olm::http {

void EnsureCurlGlobalInit() {
    static std::once_flag once;
    // Never cleaned up: other libraries' static destructors may still run transfers.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace olm::http
