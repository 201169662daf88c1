/*
 * Loads libcurl at run time and hands out a table of its functions. Get() runs Load() once per
 * object: it opens the library, fills m_functions symbol by symbol, then runs curl's global init.
 * Callers get the table only when all of that succeeded.
 */
#include "http/CurlLibrary.h"

#include <dlfcn.h>

#include "olm/LogMessage.h"

namespace olm::http {

namespace {

const char kLogSource[] = "HttpUtil";

template <typename Function>
bool Resolve(void* library, const char* name, Function& out, std::string& error) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        error = std::string("no symbol ") + name;
        return false;
    }
    out = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

CCurlLibrary& CCurlLibrary::Default() {
    // Leaked on purpose, as the library it holds.
    static auto* library = new CCurlLibrary("libcurl.so.4");
    return *library;
}

const CurlFunctions* CCurlLibrary::Get() {
    // A failed attempt also completes the once_flag, so it is not retried: later calls return
    // nullptr without logging again.
    std::call_once(m_once, [this] {
        std::string error;
        m_loaded = Load(error);
        if (!m_loaded) {
            OLM_LOG(2, kLogSource, "cannot load %s (%s): every http request fails",
                    m_soname.c_str(), error.c_str());
        }
    });
    return m_loaded ? &m_functions : nullptr;
}

bool CCurlLibrary::Load(std::string& error) {
    // RTLD_NOW makes unresolved functions fail here instead of in mid-transfer. RTLD_LOCAL keeps
    // curl's symbols out of the global lookup, so they are reached through this handle.
    void* library = ::dlopen(m_soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
        return false;
    }
    CurlFunctions& f = m_functions;
    const bool resolved = Resolve(library, "curl_global_init", f.globalInit, error) &&
                          Resolve(library, "curl_easy_init", f.easyInit, error) &&
                          Resolve(library, "curl_easy_cleanup", f.easyCleanup, error) &&
                          Resolve(library, "curl_easy_setopt", f.easySetopt, error) &&
                          Resolve(library, "curl_easy_perform", f.easyPerform, error) &&
                          Resolve(library, "curl_easy_getinfo", f.easyGetinfo, error) &&
                          Resolve(library, "curl_easy_strerror", f.easyStrerror, error) &&
                          Resolve(library, "curl_slist_append", f.slistAppend, error) &&
                          Resolve(library, "curl_slist_free_all", f.slistFreeAll, error);
    if (!resolved) {
        ::dlclose(library);
        // Pointers resolved before the failure stay in m_functions although the handle is closed;
        // m_loaded stays false, so Get() does not expose them.
        return false;
    }
    // curl_global_init is not safe to race; m_once serialises it.
    if (f.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        error = "curl_global_init failed";
        return false; // the library stays mapped: its state is half set up
    }
    return true;
}

} // namespace olm::http
