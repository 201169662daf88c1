#pragma once

#include <mutex>
#include <string>

#include "CurlFunctions.h"

namespace olm::http {

// libcurl, loaded with dlopen on first use instead of linked: a process that never
// speaks HTTP does not map it and the many libraries it pulls in. Once loaded the
// library is initialised once and never unloaded (other libraries' static
// destructors may still run transfers).
class CCurlLibrary {
  public:
    // The library every transfer of the process uses: "libcurl.so.4".
    static CCurlLibrary& Default();

    explicit CCurlLibrary(std::string soname) : m_soname(std::move(soname)) {}
    CCurlLibrary(const CCurlLibrary&) = delete;
    CCurlLibrary& operator=(const CCurlLibrary&) = delete;

    // The resolved functions, loading on the first call (thread-safe); nullptr when
    // the library or one of its functions is missing, which is logged once.
    const CurlFunctions* Get();

  private:
    bool Load(std::string& error);

    const std::string m_soname;
    std::once_flag m_once;
    CurlFunctions m_functions; // written once, inside m_once
    bool m_loaded = false;     // written once, inside m_once
};

} // namespace olm::http
