#pragma once

#include <string>
#include <vector>

// An operator's check of an installation, step by step, each step one line:
// "OK", "FAIL" or "INFO", the step's name and the reason. It runs the module's
// own code on a private copy of DIR's configuration, so nothing of the
// installation is written and a running agent is not disturbed.
class CNetCheck {
  public:
    struct stOptions {
        std::string appDir;
        int loginTimeoutSec = 10;
        int httpTimeoutSec = 10; // each HTTP request of the identity steps
    };

    explicit CNetCheck(stOptions options) : m_options(std::move(options)) {}

    // Runs every step, printing each line as it comes; true when every required
    // step passed (the configuration, the server key, at least one TCP domain
    // and the login; with verify_uuid on also at least one HTTP domain answering
    // "/uuidRequest" and the certificate).
    bool Run();

  private:
    bool CheckConfiguration();
    bool CheckServerKey();
    bool CheckTcpDomains();
    // After a TCP connect to `address`: with t_srv_tls the handshake, verified as
    // the module verifies; without it a probe of whether the server expects TLS.
    bool CheckTls(const std::string& domain, const std::string& address);
    // A path in the private copy as the installation's.
    std::string InstallationPath(const std::string& path) const;
    bool CheckLogin();
    // The identity steps: true when they pass or are not required.
    bool CheckIdentity();
    bool CheckHttpDomains(const char* failure);
    bool CheckCertificate(const char* failure);
    // INFO only: the descriptor list, the detected cloud and its metadata
    // service, the maker's metadata service.
    void CheckMetadata();
    void Say(const char* result, const std::string& step, const std::string& text);
    // The level-2 and -3 lines of the private log from line `fromLine` on, as
    // INFO lines.
    void ReportLogProblems(const std::string& step, std::size_t fromLine = 0);
    std::vector<std::string> LogLines() const;

    stOptions m_options;
    std::string m_workDir; // the private copy: WORK/client/app, WORK/globalcfg
    std::string m_workApp;
    std::vector<std::string> m_tcpDomains;
    int m_port = 0;
    bool m_verifyUuid = false;
    bool m_serverExpectsTls = false; // t_srv_tls off, but a server answered TLS
};
