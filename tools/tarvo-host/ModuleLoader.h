#pragma once

#include <string>

#include "interface/MsgTransmitInterface.h"

// The network module loaded with dlopen: its two entry functions, called in
// order, and the library closed last.
class CModuleLoader {
  public:
    CModuleLoader() = default;
    ~CModuleLoader();

    // Loads the library and finds both entry functions.
    bool Load(const std::string& path, std::string& error);
    // InitNetWorkInterface; false when it returns 0.
    bool Init(std::string& error);
    // UninitNetWorkInterface, once, when Init was called.
    void Uninit();
    void Close();

    CModuleLoader(const CModuleLoader&) = delete;
    CModuleLoader& operator=(const CModuleLoader&) = delete;

  private:
    void* m_handle = nullptr;
    InitNetWorkInterfaceFn m_init = nullptr;
    UninitNetWorkInterfaceFn m_uninit = nullptr;
    bool m_initCalled = false;
};
