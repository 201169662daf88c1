/*
 * Loads a shared library, looks up its two entry functions and calls them. The order is Load,
 * Init, Uninit, Close. The destructor runs the last two, which do nothing when already done, and
 * Uninit has to precede Close because m_uninit points into the library's code.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>

CModuleLoader::~CModuleLoader() {
    Uninit();
    Close();
}

bool CModuleLoader::Load(const std::string& path, std::string& error) {
    // A bare file name would make dlopen search the system's library paths.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here and not at some later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    m_handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* reason = ::dlerror();
        error = "cannot load module " + path + ": " + (reason ? reason : "unknown error");
        return false;
    }
    m_init = reinterpret_cast<InitNetWorkInterfaceFn>(::dlsym(m_handle, "InitNetWorkInterface"));
    m_uninit =
        reinterpret_cast<UninitNetWorkInterfaceFn>(::dlsym(m_handle, "UninitNetWorkInterface"));
    if (m_init == nullptr || m_uninit == nullptr) {
        // The text is built before Close, which sets both pointers to null and would make this
        // name InitNetWorkInterface every time.
        error = "module " + path + " lacks " +
                (m_init == nullptr ? "InitNetWorkInterface" : "UninitNetWorkInterface");
        Close();
        return false;
    }
    return true;
}

bool CModuleLoader::Init(std::string& error) {
    if (m_init == nullptr) {
        error = "no module loaded";
        return false;
    }
    // Set before the call, so an Init that returns 0 is still followed by Uninit.
    m_initCalled = true;
    if (m_init() == 0) {
        error = "InitNetWorkInterface failed";
        return false;
    }
    return true;
}

void CModuleLoader::Uninit() {
    if (m_initCalled && m_uninit != nullptr) {
        m_initCalled = false;
        m_uninit();
    }
}

void CModuleLoader::Close() {
    if (m_handle != nullptr) {
        ::dlclose(m_handle);
        m_handle = nullptr;
        m_init = nullptr;
        m_uninit = nullptr;
    }
}
