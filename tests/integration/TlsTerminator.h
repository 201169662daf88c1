#pragma once

#include <string>

#include "support/ChildProcess.h"
#include "support/TestHttpServer.h"

namespace tarvo_e2e {

// A TLS terminator Debian ships (stunnel4 or haproxy in TCP mode), run by a test
// in its own directory: it accepts TLS on a free port of 127.0.0.1 with the
// given certificate and passes the plaintext on to 127.0.0.1:backendPort.
// Started and stopped by its PID.
class CTlsTerminator {
  public:
    enum class Kind { Stunnel, Haproxy };

    CTlsTerminator(Kind kind, std::string dir) : m_kind(kind), m_strDir(std::move(dir)) {}

    static const char* Name(Kind kind) { return kind == Kind::Stunnel ? "stunnel" : "haproxy"; }
    // Whether the program is installed (scripts/setup installs both).
    static bool Installed(Kind kind);

    // Writes the configuration and the certificate files, starts the program and
    // waits (bounded) until its port accepts connections.
    bool Start(const tarvo_test::TestCertificates& certificate, int backendPort);
    int Stop() { return m_process.Stop(); }
    int Port() const { return m_nPort; }
    // Its configuration and what it printed, for failure messages.
    std::string Log() const;

  private:
    std::string Configuration(int backendPort) const;

    Kind m_kind;
    std::string m_strDir;
    int m_nPort = 0;
    CChildProcess m_process;
};

} // namespace tarvo_e2e
