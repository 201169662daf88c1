#include "protocol/LoginResponseHandler.h"

#include <sys/sysinfo.h>

#include <atomic>

#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "config/NetWorkConfig.h"
#include "host/MsgTransmitProxy.h"
#include "olm/FileUtil.h"
#include "olm/LogMessage.h"
#include "olm/OSInfo.h"
#include "protocol/OsVersionProtocol.h"
#include "protocol/ProtocolKey.h"
#include "protocol/Wire.h"

namespace {

const char* const kLogSource = "Protocol";
const char* const kPcxMarkerFile = "/etc/pcx-agent/pcx-agent.conf";

// OS version messages queued by this process; never reset outside tests.
std::atomic<unsigned> s_nOsVersionCount{0};

bool Send(IMsgTransmitInterface* transmit, const std::string& type, const std::string& data) {
    return transmit->SendNetMessage(type, data, std::string(), static_cast<enNetQueuePriority>(0),
                                    false);
}

// The server's "sk" member, when the payload is an object that has a string one.
enum class SkResult { Unparsable, Missing, Found };

SkResult FindSessionKey(const std::string& payload, std::string& sk) {
    rapidjson::Document doc;
    // Iterative: the server's answer must not decide how deep the stack goes.
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    // A bare null parses without error but is treated like broken text, so handler drops both
    // without a log line.
    if (doc.HasParseError() || doc.IsNull()) {
        return SkResult::Unparsable;
    }
    if (!doc.IsObject()) {
        return SkResult::Missing;
    }
    const auto it = doc.FindMember("sk");
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return SkResult::Missing;
    }
    // An empty string still counts as Found; in classic mode SetProtocolKey decides whether it is
    // acceptable.
    sk.assign(it->value.GetString(), it->value.GetStringLength());
    return SkResult::Found;
}

uint64_t TotalMemoryMb() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    // totalram counts units of mem_unit bytes. It is widened to 64 bits before multiplying so a
    // 32-bit build does not overflow; 2097152 units of 4096 bytes shift down to 8192 MiB.
    return (static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20;
}

// Queues the OS version once per process; false when it could not be queued.
bool SendOsVersionOnce(IMsgTransmitInterface* transmit) {
    if (s_nOsVersionCount.load() != 0) {
        return true;
    }
    std::string type, data;
    if (!COsVersionProtocol::Serialize(type, data)) {
        OLM_LOG(2, kLogSource, "OsVersionProtocol Serialize Fail");
        return false;
    }
    if (!Send(transmit, type, data)) {
        return false;
    }
    // Counted only after a successful send, so a failed one is tried again at the next login
    // answer.
    ++s_nOsVersionCount;
    return true;
}

} // namespace

void CLoginResponseHandler::handler(const std::string& payload) {
    if (payload.empty()) {
        OLM_LOG(2, kLogSource, "CLoginResponseHandler Msg Empty");
        return;
    }
    try {
        std::string sk;
        switch (FindSessionKey(payload, sk)) {
        case SkResult::Unparsable:
            return;
        case SkResult::Missing:
            OLM_LOG(2, kLogSource, "FindMember sk Error");
            return;
        case SkResult::Found:
            break;
        }
        // New mode keeps the client key as the protocol key.
        if (!IsNewMode() && !CProtocolKey::GetInstance()->SetProtocolKey(sk)) {
            OLM_LOG(2, kLogSource, "SetProtocolKey Fail");
            return;
        }
        CProtocolKey::GetInstance()->SetWaitForLoginKeyState(false);

        IMsgTransmitInterface* transmit = GetMsgTransmitInstance();
        if (transmit == nullptr || !SendOsVersionOnce(transmit)) {
            return;
        }
        if (!Send(transmit, CWire::kPullConfType, BuildPullConfPayload())) {
            return;
        }
        Send(transmit, CWire::kPullFileConfType, "{}");
    } catch (const std::exception&) {
        // Nothing leaves the dispatch thread's handler call.
    }
}

std::string CLoginResponseHandler::BuildPullConfPayload() {
    try {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("machine_type");
        writer.String(olm::CFileUtil::IsFile(kPcxMarkerFile) ? "pcx" : "normal");
        writer.Key("cpu_count");
        writer.Int(olm::COSInfo::GetCpuCount());
        writer.Key("mem_total_mb");
        writer.Uint64(TotalMemoryMb());
        if (writer.EndObject()) {
            return std::string(buffer.GetString(), buffer.GetSize());
        }
    } catch (const std::exception&) {
    }
    // The fallback is an empty object, not an empty string, because CProtocol::Serialize refuses
    // empty data.
    return "{}";
}

unsigned CLoginResponseHandler::OsVersionCountForTest() {
    return s_nOsVersionCount.load();
}

void CLoginResponseHandler::ResetOsVersionCountForTest() {
    s_nOsVersionCount.store(0);
}
