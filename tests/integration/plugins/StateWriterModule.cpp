// A stand-in network module for the crash-consistency test: at start it reads the
// module's state files with the module's own readers and reports what it found,
// then rewrites them for ever through the module's own writers, one generation
// after the other: info_cache.json (its cache mode), plugin_runtime.data (an
// entry's run time) and the identity files "ud" and "ui_ud" (uuid "gen-N").
// Environment: TARVO_STATE_WRITER_DIR, where it appends "read ..." lines
// (reads.txt) and the generation it finished (progress.txt, one number a line).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <json/json.h>

#include "common/Singleton.h"
#include "config/HistoryInfoCache.h"
#include "heartbeat/HeartbeatJson.h"
#include "host/MsgTransmitProxy.h"
#include "identity/IdentityFiles.h"
#include "identity/VerifyUuid.h"
#include "olm/FileUtil.h"
#include "olm/ToolUtil.h"
#include "support/NullTransmit.h"

namespace {

std::string ReportDir() {
    const char* dir = std::getenv("TARVO_STATE_WRITER_DIR");
    return dir != nullptr ? dir : "";
}

void Append(const std::string& file, const std::string& line) {
    const std::string path = ReportDir() + "/" + file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size()); // one write: whole or nothing
        ::close(fd);
    }
}

// The last generation a run finished, 0 for none.
long LastGeneration() {
    const std::string text = olm::CFileUtil::ReadFullFile(ReportDir() + "/progress.txt", 1 << 24);
    const std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) {
        return 0;
    }
    const std::size_t start = text.find_last_of('\n', end);
    return std::atol(text.substr(start == std::string::npos ? 0 : start + 1).c_str());
}

std::string AppDir() {
    return olm::CToolUtil::GetApplicationDirPath();
}

const char* Verdict(const std::string& path, bool readable) {
    return !olm::CFileUtil::IsExists(path) ? "none" : readable ? "ok" : "bad";
}

class StateWriter : public tarvo_test::NullTransmit {
  public:
    ~StateWriter() override {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    bool Start() override {
        const std::string cachePath = AppDir() + "/info_cache.json";
        const std::string pluginPath = AppDir() + "/plugin_runtime.data";
        const std::string globalcfg =
            olm::CToolUtil::GetAbsolutePath(AppDir() + "/../../globalcfg");
        CHistoryInfoCache reader(cachePath);
        std::string text;
        Json::Value root;
        const bool plugin = olm::CFileUtil::ReadFullFile(pluginPath, text, 1 << 20) &&
                            heartbeat::ParseBounded(text, 1 << 20, root) && root.isObject();
        Append("reads.txt",
               std::string("read info_cache.json=") + Verdict(cachePath, reader.ReadCache()) +
                   " plugin_runtime.data=" + Verdict(pluginPath, plugin) +
                   " ui_ud=" + Verdict(globalcfg + "/ui_ud", !CVerifyUuid::ReadUuidFile().empty()) +
                   " ud=" + Verdict(globalcfg + "/ud", !ReadUuidFromUdFile().empty()));
        m_thread = std::thread([this, cachePath, pluginPath] { Run(cachePath, pluginPath); });
        return true;
    }

  private:
    void Run(const std::string& cachePath, const std::string& pluginPath) {
        CHistoryInfoCache cache(cachePath);
        for (long generation = LastGeneration() + 1; !m_stop; ++generation) {
            cache.SetForceToUseCacheFlag(generation);
            Json::Value runtime(Json::objectValue);
            runtime["writer"]["version"] = "1";
            runtime["writer"]["runtime"] = Json::Int64(generation);
            olm::CFileUtil::WriteFileAtomic(pluginPath, heartbeat::Styled(runtime));
            const std::string uuid = "gen-" + std::to_string(generation);
            CVerifyUuid::StoreUuidFiles(uuid, "bios-uuid", "custom-uuid");
            Append("progress.txt", std::to_string(generation));
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int InitNetWorkInterface() {
    CMsgTransmitProxy* proxy = CSingleton<CMsgTransmitProxy>::NewInstance();
    if (proxy == nullptr) {
        return 0;
    }
    auto* transmit = new StateWriter();
    if (!proxy->InitProxy(transmit)) {
        delete transmit;
        return 0;
    }
    return 1;
}

extern "C" __attribute__((visibility("default"))) void UninitNetWorkInterface() {
    CSingleton<CMsgTransmitProxy>::RemoveInstance();
}
