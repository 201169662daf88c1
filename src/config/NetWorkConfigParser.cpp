#include "config/NetWorkConfigParser.h"

#include <algorithm>
#include <cctype>
#include <limits>

// Values stay in the local encoding; only the narrow-character reader is used.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "common/ConfigKeyCheck.h"
#include "olm/StringUtil.h"

namespace {

using olm::CStringUtil;

// Keys live in the unnamed section.
const char* const kSection = "";
const char* const kFileName = "network_config";

// The null check matters because building a std::string from a null pointer is undefined. A key
// that is present but empty yields "", not the fallback.
std::string ReadText(const CSimpleIniA& ini, const char* key, const char* fallback) {
    const char* value = ini.GetValue(kSection, key, fallback);
    return value ? value : fallback;
}

// A key whose empty value would be unusable takes its default instead.
void ReadNonEmpty(const CSimpleIniA& ini, const char* key, std::string& value) {
    std::string text = ReadText(ini, key, "");
    if (!text.empty()) {
        value = text;
    }
}

std::vector<std::string> SplitDomains(const std::string& text) {
    return CStringUtil::stringSplit(text, "|", false);
}

// A number key: replaced only by a value that converts and lies in [low, high];
// a value given that does not is named as a mistake.
bool ReadNumber(const CSimpleIniA& ini, const char* key, long low, long high, long fallback,
                long& value, std::vector<std::string>& mistakes) {
    // An absent key counts as success with the fallback, so the caller's valid flag is set and the
    // default takes effect. With t_srv_port, no key gives 80 and "443" gives 443, while "70000"
    // adds a mistake, returns false and leaves `value` as it was.
    const char* given = ini.GetValue(kSection, key, nullptr);
    if (given == nullptr) {
        value = fallback;
        return true;
    }
    bool ok = false;
    long parsed = CStringUtil::StringToInt(given, &ok, 10);
    if (ok && parsed >= low && parsed <= high) {
        value = parsed;
        return true;
    }
    const std::string problem =
        ok ? "out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")"
           : std::string("not a number");
    mistakes.push_back(
        CConfigKeyCheck::BadValueLine(kFileName, key, given, problem, std::to_string(fallback)));
    return false;
}

// A loop time below 1 ms would spin the network thread (or, negative, wrap to
// an endless sleep), so only positive values replace the default.
void ReadLoopTime(const CSimpleIniA& ini, stNetWorkConfigValues& out) {
    long value = 0;
    // The upper bound is what makes the narrowing cast below lossless where long is 64 bits wide.
    if (ReadNumber(ini, "network_loop_time", 1, std::numeric_limits<int32_t>::max(), 100, value,
                   out.mistakes)) {
        out.network_loop_time = static_cast<int32_t>(value);
        out.loop_time_valid = true;
    }
}

void ReadPort(const CSimpleIniA& ini, stNetWorkConfigValues& out) {
    long value = 0;
    if (ReadNumber(ini, "t_srv_port", 0, 65535, 80, value, out.mistakes)) {
        out.t_srv_port = static_cast<int32_t>(value);
        out.port_valid = true;
    }
}

void ReadSpool(const CSimpleIniA& ini, stNetWorkConfigValues& out) {
    long value = 0;
    if (ReadNumber(ini, "spool_mb", 0, 65536, 0, value, out.mistakes)) {
        out.settings.spool_mb = value;
    }
    if (ReadNumber(ini, "spool_max_age_hours", 1, 720, 168, value, out.mistakes)) {
        out.settings.spool_max_age_hours = value;
    }
}

// Blank pieces are dropped before the limit is checked, so they use up none of the places: " AB,
// ,cd" gives "ab" and "cd". Digests past the limit are ignored without a mistake line.
std::vector<std::string> ReadDigests(const std::string& text) {
    std::vector<std::string> digests;
    for (const std::string& part : CStringUtil::stringSplit(text, ",", false)) {
        std::string digest = CStringUtil::stringTrimmed(part);
        if (digest.empty()) {
            continue;
        }
        CStringUtil::stringToLower(digest);
        digests.push_back(digest);
        if (digests.size() == CNetWorkConfigParser::kMaxDmidecodeMd5) {
            break;
        }
    }
    return digests;
}

void ReadSettings(const CSimpleIniA& ini, stNetWorkSettings& settings) {
    ReadNonEmpty(ini, "default_key", settings.default_key);
    ReadNonEmpty(ini, "server_public_key", settings.server_public_key);
    settings.meta_server_addr = ReadText(ini, "meta_server_addr", "");
    settings.update_host = ReadText(ini, "update_host", "");
    settings.update2_host = ReadText(ini, "update2_host", "");
    settings.update_host_prefix = ReadText(ini, "update_host_prefix", "");
    settings.cdn_marker = ReadText(ini, "cdn_marker", "");
    settings.dmidecode_md5 = ReadDigests(ReadText(ini, "dmidecode_md5", ""));
    settings.identity_https = ini.GetBoolValue(kSection, "identity_https", false);
    settings.t_srv_tls = ini.GetBoolValue(kSection, "t_srv_tls", false);
    ReadNonEmpty(ini, "t_srv_tls_ca", settings.t_srv_tls_ca);
    settings.t_srv_tls_name = CStringUtil::stringTrimmed(ReadText(ini, "t_srv_tls_name", ""));
    const long period = ini.GetLongValue(kSection, "verify_domain_period_ms", 10800000);
    settings.verify_domain_period_ms = period >= 1000 && period <= 10800000 ? period : 10800000;
    for (auto& vendorHost : settings.meta_hosts) {
        std::string key = "meta_host_" + vendorHost.first;
        ReadNonEmpty(ini, key.c_str(), vendorHost.second);
    }
}

// Yields "" for a line without '='. A commented-out line keeps its marker in the key, so ";
// https_enable=1" gives "; https_enable" and does not match the real key.
std::string KeyOfLine(const std::string& line) {
    std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) {
        return std::string();
    }
    return CStringUtil::stringTrimmed(line.substr(0, equals));
}

// Looks only at the first non-blank character; a closing bracket is not required.
bool IsSectionHeader(const std::string& line) {
    std::string trimmed = CStringUtil::stringTrimmed(line);
    return !trimmed.empty() && trimmed[0] == '[';
}

} // namespace

bool CNetWorkConfigParser::Parse(const std::string& text, stNetWorkConfigValues& out) {
    CSimpleIniA ini(false, false, false);
    if (ini.LoadData(text.data(), text.size()) < 0) {
        return false;
    }
    stNetWorkConfigValues values;
    values.mistakes = CConfigKeyCheck::UnknownKeyLines(ini, kFileName, KnownKeys());
    for (std::string& line : CConfigKeyCheck::SectionLines(ini, kFileName)) {
        values.mistakes.push_back(std::move(line));
    }
    values.tcp_srv_domain = SplitDomains(ReadText(ini, "t_srv_domain", ""));
    values.http_srv_domain = SplitDomains(ReadText(ini, "h_srv_domain", ""));
    ReadLoopTime(ini, values);
    ReadPort(ini, values);
    values.verify_uuid = ini.GetBoolValue(kSection, "verify_uuid", false);
    values.new_mode = ini.GetBoolValue(kSection, "new_mode", false);
    values.https_enable = ini.GetBoolValue(kSection, "https_enable", false);
    ReadSettings(ini, values.settings);
    ReadSpool(ini, values);
    out = std::move(values);
    return true;
}

const std::vector<std::string>& CNetWorkConfigParser::KnownKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names = {"t_srv_domain",       "h_srv_domain",
                                          "network_loop_time",  "t_srv_port",
                                          "verify_uuid",        "new_mode",
                                          "https_enable",       "default_key",
                                          "server_public_key",  "meta_server_addr",
                                          "update_host",        "update2_host",
                                          "update_host_prefix", "cdn_marker",
                                          "dmidecode_md5",      "identity_https",
                                          "t_srv_tls",          "t_srv_tls_ca",
                                          "t_srv_tls_name",     "verify_domain_period_ms",
                                          "spool_mb",           "spool_max_age_hours"};
        for (const auto& vendorHost : stNetWorkSettings().meta_hosts) {
            names.push_back("meta_host_" + vendorHost.first);
        }
        return names;
    }();
    return keys;
}

// List order decides between several matches, and `root` is untouched on false. With prefix
// "api.", the domain "API.x.api.y" gives "x.api.y". Without the check for an empty prefix, the
// first domain would match whole.
bool CNetWorkConfigParser::FindRootDomain(const std::vector<std::string>& httpDomains,
                                          const std::string& prefix, std::string& root) {
    if (prefix.empty()) {
        return false;
    }
    for (const std::string& domain : httpDomains) {
        // Only the leading prefix goes: the same labels may recur further on.
        if (CStringUtil::stringStartWith(domain, prefix, true)) {
            root = domain.substr(prefix.size());
            return true;
        }
    }
    return false;
}

bool CNetWorkConfigParser::IsHttpsEnableLine(const std::string& line) {
    return CStringUtil::stringEqual(KeyOfLine(line), "https_enable", true);
}

// `placed` also marks that the unnamed section is over, so the header test has to come before the
// key test. Enabling on "a=1", "https_enable=0", "[s]", "https_enable=0" gives "a=1",
// "https_enable=1", "[s]", "https_enable=0": the old first entry is dropped, the new one goes in
// ahead of "[s]", and the key inside "[s]" stays.
std::string CNetWorkConfigParser::ReplaceHttpsLine(const std::vector<std::string>& lines,
                                                   bool enable) {
    const std::string newLine = std::string("https_enable=") + (enable ? "1" : "0");
    std::string content;
    bool placed = false;
    for (const std::string& line : lines) {
        if (!placed && IsSectionHeader(line)) {
            content += newLine + "\n";
            placed = true;
        }
        // Only the unnamed section's own key is replaced; named sections stay whole.
        if (!placed && IsHttpsEnableLine(line)) {
            continue;
        }
        content += line + "\n";
    }
    if (!placed) {
        content += newLine;
    }
    return content;
}
