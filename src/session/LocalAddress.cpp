/*
 * Picks an address for this machine out of the host's list and can wait until that list has
 * entries. The two selectors work only on the list they are given, which HostLocalIpList can
 * supply from the host configuration. WaitDnsWork polls that same function until an address
 * appears, time runs out or the caller's pause asks to stop.
 */
#include "session/LocalAddress.h"

#include "common/Singleton.h"
#include "host/Config.h"
#include "olm/LogMessage.h"
#include "olm/StringUtil.h"
#include "olm/ToolUtil.h"
#include "session/TickNow.h"

namespace {

const char* const kLogSource = "NetWork";
const char* const kLoopback = "127.0.0.1";
constexpr int kLocalIpListMax = 512;
constexpr std::size_t kMaxCountedAddresses = 200;
constexpr int32_t kDnsWaitMs = 60000;
constexpr int kDnsWaitMaxPauses = 60;

const char* const kPrivatePrefixes[] = {
    "10.",     "169.254.", "172.16.", "172.17.", "172.18.",  "172.19.",   "172.20.",
    "172.21.", "172.22.",  "172.23.", "172.24.", "172.25.",  "172.26.",   "172.27.",
    "172.28.", "172.29.",  "172.30.", "172.31.", "192.168.", "127.0.0.1",
};

bool IsSkippedForIdentity(const std::string& ip) {
    return olm::CStringUtil::stringStartWith(ip, "169.254.", false) || ip == kLoopback ||
           ip == "255.255.255.255";
}

} // namespace

bool is_localip(const std::string& ip) {
    for (const char* prefix : kPrivatePrefixes) {
        if (olm::CStringUtil::stringStartWith(ip, prefix, false)) {
            return true;
        }
    }
    return false;
}

std::string SelectIdentityIpByHost(const std::vector<std::string>& addresses) {
    std::string fallback;
    std::size_t counted = 0;
    for (const std::string& ip : addresses) {
        OLM_LOG(4, kLogSource, "GetLocalIpList:%s", ip.c_str());
        if (IsSkippedForIdentity(ip)) {
            continue;
        }
        // A private 172 address is returned just below, so the fallback matters only for one
        // outside that range, such as 172.32.0.5.
        if (olm::CStringUtil::stringStartWith(ip, "172.", false)) {
            fallback = ip;
        }
        if (is_localip(ip)) {
            return ip;
        }
        if (++counted > kMaxCountedAddresses) {
            break;
        }
    }
    return fallback;
}

std::string SelectIpByDefault(const std::vector<std::string>& addresses) {
    for (const std::string& ip : addresses) {
        if (!olm::CStringUtil::stringEqual(ip, kLoopback, false)) {
            return ip;
        }
    }
    return kLoopback;
}

std::vector<std::string> HostLocalIpList() {
    std::vector<std::string> addresses;
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->GetLocalIpList(addresses, kLocalIpListMax);
    }
    return addresses;
}

void WaitDnsWork(const std::function<bool()>& pause) {
    OLM_LOG(4, kLogSource, "start wait dns work");
    // Without a configuration the list stays empty, and the loop would wait out its full time for
    // nothing.
    if (CSingleton<CConfig>::GetInstance() == nullptr) {
        return; // no host to ask
    }
    // Tick values are compared as signed 32-bit numbers, so a wrap stays harmless.
    const auto deadline = static_cast<int32_t>(static_cast<uint32_t>(TickNow()) + kDnsWaitMs);
    // The list is asked before the limits are checked, so an address that appears during the last
    // pause is still found.
    for (int pauses = 0;; ++pauses) {
        if (!HostLocalIpList().empty()) {
            OLM_LOG(4, kLogSource, "dns work ok");
            return;
        }
        const auto now = static_cast<int32_t>(static_cast<uint32_t>(TickNow()));
        // The signed difference stays right across a wrap: with now at 0xFFFFFFF0 and the deadline
        // at 5 it is -21, so the wait goes on.
        if (static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(deadline)) >
                0 ||
            pauses >= kDnsWaitMaxPauses) {
            OLM_LOG(4, kLogSource, "dns work err");
            return;
        }
        if (!pause) {
            olm::CToolUtil::sleep(1);
        } else if (!pause()) {
            OLM_LOG(4, kLogSource, "dns work wait ended: stopping");
            return;
        }
    }
}
