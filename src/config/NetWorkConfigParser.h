#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Deployment settings kept in the network configuration file beside the
// connection keys.
struct stNetWorkSettings {
    std::string default_key = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F";
    std::string server_public_key = "conf/server_public.pem";
    std::string meta_server_addr;
    std::string update_host;
    std::string update2_host;
    std::string update_host_prefix;
    std::string cdn_marker;
    std::vector<std::string> dmidecode_md5;
    bool identity_https = false; // the uuid request over verified https
    bool t_srv_tls = false;      // the TCP session inside verified TLS
    std::string t_srv_tls_ca = "conf/root.crt";
    std::string t_srv_tls_name; // empty: the domain connected to
    // Period of the domain verification; tests shorten it (1000 to 10800000).
    int64_t verify_domain_period_ms = 10800000;
    // The durable send queue in DIR/spool: its size (0 = off) and the age after
    // which a spooled message is dropped.
    int64_t spool_mb = 0;
    int64_t spool_max_age_hours = 168;
    // vendor ("huawei", "aws", ...) -> host[:port]
    std::map<std::string, std::string> meta_hosts = {
        {"huawei", "169.254.169.254"}, {"aws", "169.254.169.254"},
        {"azure", "169.254.169.254"},  {"tencent", "metadata.tencentyun.com"},
        {"volcengine", "100.96.0.96"}, {"google", "metadata.google.internal"},
    };
};

// What one read of the network configuration file yields.
struct stNetWorkConfigValues {
    std::vector<std::string> tcp_srv_domain;
    std::vector<std::string> http_srv_domain;
    int32_t network_loop_time = 100;
    bool loop_time_valid = false; // false: keep the previous loop time
    int32_t t_srv_port = 80;
    bool port_valid = false; // false: keep the previous port
    bool verify_uuid = false;
    bool new_mode = false;
    bool https_enable = false;
    stNetWorkSettings settings;
    // One line for each key not known and each value not usable, in file order.
    std::vector<std::string> mistakes;
};

// Parsing and rewriting of the network configuration text; no I/O.
class CNetWorkConfigParser {
  public:
    static constexpr int kMaxDmidecodeMd5 = 3;

    // Reads the unnamed section (case-insensitive keys, a repeated key takes its
    // last value). False only when the text cannot be loaded at all.
    static bool Parse(const std::string& text, stNetWorkConfigValues& out);

    // Every key the unnamed section may hold.
    static const std::vector<std::string>& KnownKeys();

    // The first HTTP domain that begins with `prefix` (ignoring case), with the
    // prefix stripped. False when the prefix is empty or no domain matches.
    static bool FindRootDomain(const std::vector<std::string>& httpDomains,
                               const std::string& prefix, std::string& root);

    // The file's lines with the unnamed section's "https_enable" lines replaced
    // by one new line; every other line is kept as it was. The new line ends the
    // unnamed section: before the first section header, else last without a line
    // feed.
    static std::string ReplaceHttpsLine(const std::vector<std::string>& lines, bool enable);

    // True when `line` assigns the key "https_enable" (any case, blanks allowed).
    static bool IsHttpsEnableLine(const std::string& line);
};
