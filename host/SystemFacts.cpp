#include "SystemFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "olm/FileUtil.h"

namespace {

constexpr std::size_t kOsReleaseLimit = 64 * 1024;

} // namespace

std::string SystemFacts::Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string SystemFacts::ReadTrimmed(const std::string& path, std::size_t limit) {
    long length = static_cast<long>(limit);
    std::string content;
    if (!olm::CFileUtil::ReadOffsetFile(path, 0, length, content, false)) {
        return std::string();
    }
    return Trim(content);
}

std::string SystemFacts::HostName() {
    char name[256] = {0};
    // The last byte stays zero, because gethostname need not terminate a name it truncates.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

std::string SystemFacts::PrettyNameFromOsRelease(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    const std::string key = "PRETTY_NAME=";
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        std::string value = Trim(line.substr(key.size()));
        // The size check keeps a lone quote from counting as a pair. A value "Some OS 1" loses its
        // quotes, while one with an unmatched quote stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::string();
}

std::string SystemFacts::OsDescription() {
    std::string text;
    if (olm::CFileUtil::ReadFullFile("/etc/os-release", text, kOsReleaseLimit)) {
        const std::string pretty = PrettyNameFromOsRelease(text);
        if (!pretty.empty()) {
            return pretty;
        }
    }
    utsname u{};
    if (::uname(&u) != 0) {
        return std::string();
    }
    return std::string(u.sysname) + " " + u.release;
}

std::vector<std::string> SystemFacts::LocalIpv4(int max) {
    std::vector<std::string> others, loopback;
    ifaddrs* list = nullptr;
    if (max <= 0 || ::getifaddrs(&list) != 0) {
        return {};
    }
    // Frees the list on every way out, including an exception from the vectors.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // ifa_addr can be null for an interface without an address.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            !(it->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
            continue;
        }
        auto& bucket = (it->ifa_flags & IFF_LOOPBACK) ? loopback : others;
        if (std::find(bucket.begin(), bucket.end(), text) == bucket.end()) {
            bucket.push_back(text);
        }
    }
    others.insert(others.end(), loopback.begin(), loopback.end());
    // Loopback addresses stand last, so the limit drops them first: two others and one loopback
    // with max 2 leave the two others.
    if (others.size() > static_cast<std::size_t>(max)) {
        others.resize(static_cast<std::size_t>(max));
    }
    return others;
}
