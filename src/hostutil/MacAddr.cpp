/*
 * Finds a network interface by its IPv4 address and gives back its hardware address as text.
 * GetMacAddrByIp fetches the system's interface list and lends it to FindMacAddrInList, which
 * compares addresses and calls the supplied reader for the matching name; the reader used here is
 * an ioctl on a short-lived socket. Scope-bound owners release the list and the socket on each
 * return path. A failed lookup and an address that is not found both come back as an empty string.
 */
#include "hostutil/MacAddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kHostBufferSize = 1025;
constexpr std::size_t kMaxIfNameLength = 15;

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

class CSocketFd {
  public:
    explicit CSocketFd(int fd) : m_fd(fd) {}
    ~CSocketFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CSocketFd(const CSocketFd&) = delete;
    CSocketFd& operator=(const CSocketFd&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Relies on the caller's length limit: 15 characters plus the NUL fill the 16 bytes of ifr_name.
// The datagram socket only serves as a handle for the ioctl; nothing is sent on it.
bool ReadHwAddrByIoctl(const char* ifName, unsigned char* mac) {
    CSocketFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return false;
    }
    struct ifreq request {};
    std::memcpy(request.ifr_name, ifName, std::strlen(ifName) + 1);
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) {
        return false;
    }
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return true;
}

std::string FormatMac(const unsigned char* mac) {
    // Six pairs of digits and five dashes make 17 characters, plus the NUL.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

} // namespace

std::string FindMacAddrInList(const ifaddrs* list, const std::string& ip, int maxInterfaces,
                              const HwAddrReader& readHwAddr) {
    int looked = 0;
    for (const ifaddrs* entry = list; entry != nullptr && looked < maxInterfaces;
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // Only IPv4 entries use up the limit: with maxInterfaces 2, a list of IPv6, IPv4, IPv4,
        // IPv4 is left before its last entry.
        ++looked;
        char host[kHostBufferSize] = {};
        // NI_NUMERICHOST makes this a plain text conversion with no name lookup. A failure ends
        // the whole search, not just this entry.
        if (::getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr,
                          0, NI_NUMERICHOST) != 0 ||
            host[0] == '\0') {
            return std::string();
        }
        if (ip != host) {
            continue;
        }
        // The first interface that carries the address decides, found or not.
        const char* name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        unsigned char mac[6] = {};
        if (std::strlen(name) <= kMaxIfNameLength && readHwAddr(name, mac)) {
            return FormatMac(mac);
        }
        return std::string();
    }
    return std::string();
}

std::string GetMacAddrByIp(const std::string& ip, int maxInterfaces) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return std::string();
    }
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    return FindMacAddrInList(list.get(), ip, maxInterfaces, ReadHwAddrByIoctl);
}
