/*
 * Runs the server once per test program, under a lock, so that it generates a private key, then
 * writes a copy of that key into the directory each caller names.
 */
#include "integration/RefServerKeyPair.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "integration/RefServerProcess.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {

bool CRefServerKeyPair::InstallInto(const std::string& dir) {
    static std::mutex mutex;
    static std::unique_ptr<tarvo_test::TempDir> keys;
    std::lock_guard<std::mutex> lock(mutex);
    if (!keys) {
        auto made = std::make_unique<tarvo_test::TempDir>();
        CRefServerProcess maker(made->path() + "/server");
        if (!maker.Start() || maker.Stop() != 0) {
            return false;
        }
        // Kept only after a clean start and stop, so a failed run leaves `keys` empty and the next
        // call tries again.
        keys = std::move(made);
    }
    const std::string pem = tarvo_test::ReadFile(keys->path() + "/server/server_private.pem");
    return !pem.empty() && (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) &&
           tarvo_test::WriteFile(dir + "/server_private.pem", pem);
}

} // namespace tarvo_e2e
