/*
 * Answers questions about the machine from system calls and small text files. The methods are
 * static and keep nothing between calls, so they need no lock and no set-up. A fact that cannot be
 * read comes back empty rather than as an error, and Trim removes the blanks and line ends around
 * values taken from files.
 */
#include "SystemFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

std::string SystemFacts::Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string SystemFacts::ReadTrimmed(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    std::string content(limit, '\0');
    in.read(&content[0], static_cast<std::streamsize>(limit));
    // Cuts the buffer to what was read: a file shorter than the limit sets the stream's fail state
    // but still delivers its bytes.
    content.resize(static_cast<std::size_t>(in.gcount()));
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
    std::ifstream in("/etc/os-release");
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        const std::string pretty = PrettyNameFromOsRelease(text.str());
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
