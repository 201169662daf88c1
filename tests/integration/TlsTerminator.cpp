#include "integration/TlsTerminator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace tarvo_e2e {

namespace {

const char* const kStunnel = "/usr/bin/stunnel4";
const char* const kHaproxy = "/usr/sbin/haproxy";

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tarvo_test::LoopbackAddress(port);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

} // namespace

bool CTlsTerminator::Installed(Kind kind) {
    return ::access(kind == Kind::Stunnel ? kStunnel : kHaproxy, X_OK) == 0;
}

std::string CTlsTerminator::Configuration(int backendPort) const {
    const std::string listen = "127.0.0.1:" + std::to_string(m_nPort);
    const std::string backend = "127.0.0.1:" + std::to_string(backendPort);
    if (m_kind == Kind::Stunnel) {
        return "foreground = yes\n"
               "pid =\n"
               "debug = notice\n"
               "[tarvo]\n"
               "accept = " +
               listen +
               "\n"
               "connect = " +
               backend +
               "\n"
               "cert = " +
               m_strDir +
               "/server.crt\n"
               "key = " +
               m_strDir +
               "/server.key\n"
               "sslVersionMin = TLSv1.2\n";
    }
    return "global\n"
           "    log stderr format raw local0 notice\n"
           "    maxconn 1024\n"
           "    ssl-default-bind-options ssl-min-ver TLSv1.2\n"
           "defaults\n"
           "    log global\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 10m\n"
           "    timeout server 10m\n"
           "frontend tarvo\n"
           "    bind " +
           listen + " ssl crt " + m_strDir +
           "/server.pem\n"
           "    default_backend refserver\n"
           "backend refserver\n"
           "    server ref " +
           backend + "\n";
}

bool CTlsTerminator::Start(const tarvo_test::TestCertificates& certificate, int backendPort) {
    m_nPort = tarvo_test::FreeLoopbackPort();
    const std::string config =
        m_strDir + (m_kind == Kind::Stunnel ? "/stunnel.conf" : "/haproxy.cfg");
    if (m_nPort == 0 ||
        !tarvo_test::WriteFile(m_strDir + "/server.crt", certificate.serverCertPem) ||
        !tarvo_test::WriteFile(m_strDir + "/server.key", certificate.serverKeyPem) ||
        !tarvo_test::WriteFile(m_strDir + "/server.pem",
                               certificate.serverCertPem + certificate.serverKeyPem) ||
        !tarvo_test::WriteFile(config, Configuration(backendPort))) {
        return false;
    }
    const std::vector<std::string> args =
        m_kind == Kind::Stunnel ? std::vector<std::string>{kStunnel, config}
                                : std::vector<std::string>{kHaproxy, "-db", "-f", config};
    if (!m_process.Start(args, m_strDir + "/out.log", m_strDir + "/err.log")) {
        return false;
    }
    return tarvo_test::WaitFor([&] { return !m_process.Running() || Accepts(m_nPort); },
                               std::chrono::seconds(15)) &&
           m_process.Running();
}

std::string CTlsTerminator::Log() const {
    const std::string config =
        m_strDir + (m_kind == Kind::Stunnel ? "/stunnel.conf" : "/haproxy.cfg");
    return "--- " + config + "\n" + tarvo_test::ReadFile(config) + "--- output\n" +
           tarvo_test::ReadFile(m_strDir + "/out.log") +
           tarvo_test::ReadFile(m_strDir + "/err.log");
}

} // namespace tarvo_e2e
