#pragma once

#include <string>
#include <vector>

// The host's service singletons, created for the module and released in the
// reverse order. The IPC service serves DIR/run/ipc.sock once the module runs,
// so a local client that can connect is heard by the module.
class CHostServices {
  public:
    CHostServices() = default;
    ~CHostServices();

    // Creates the singletons and loads agent_config.
    void Start(const std::string& appDir);
    bool ServeIpc(const std::string& appDir, std::string& error);
    // Stops serving local IPC (before the singletons go).
    void StopIpc();
    // Drops the host's reference to every singleton it created.
    void Release();

    CHostServices(const CHostServices&) = delete;
    CHostServices& operator=(const CHostServices&) = delete;

  private:
    template <class T> T* Acquire();

    std::vector<void (*)()> m_releases; // RemoveInstance of each singleton, in creation order
};
