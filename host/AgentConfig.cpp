/*
 * Parses agent_config text into an AgentConfig and reports what was wrong with it. The whole text
 * is checked line by line and then loaded by SimpleIni, and a failure in either step rejects it.
 * After that a bad value costs only its own field, which keeps its default while the key is
 * reported. Two tables drive this, one of free-text keys and one of typed keys with their error
 * wording, and both feed the unknown-key check. A new typed key needs a row in the table and a
 * call in ParseAgentConfig.
 */
#include "host/AgentConfig.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

// Byte strings, no wide-character conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "SystemFacts.h"
#include "common/ConfigKeyCheck.h"

namespace {

const char* const kTextKeys[] = {"client_version", "update_version", "update_name", "update_file",
                                 "machine_name",
                                 // Facts of the merged plugin heartbeat.
                                 "self_guard_version", "self_guard_config", "self_guard_config_md5",
                                 "self_guard_enable", "self_guard_mode", "python_loader_version",
                                 "vexa_agent_name", "vexa_config_md5", "vexa_rule_config_md5",
                                 // Test settings: the period of the once-a-minute reports, and the
                                 // daily statistics report due at start.
                                 "report_period_ms", "stat_report_now",
                                 // Where the metrics file goes.
                                 "metrics_file"};

std::string Trim(const std::string& s) {
    return SystemFacts::Trim(s);
}

// Every line must be blank, a comment, a section header or key=value.
bool LooksLikeIni(const std::string& text) {
    // The values are later read as C strings, so a NUL inside the text would cut it short
    // unnoticed.
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            continue;
        }
        const bool section = t.front() == '[' && t.back() == ']';
        // The line is already trimmed, so a position of 0 means the key is missing: " = 5" is
        // refused, while "key=" passes with an empty value.
        const auto eq = t.find('=');
        if (!section && (eq == std::string::npos || eq == 0)) {
            return false;
        }
    }
    return true;
}

// Case does not matter, but blanks do, so the caller trims first. On false the output is
// untouched, which lets the field keep its default.
bool ParseBool(const std::string& v, bool& out) {
    for (const char* yes : {"1", "true", "yes", "on"}) {
        if (strcasecmp(v.c_str(), yes) == 0) {
            out = true;
            return true;
        }
    }
    for (const char* no : {"0", "false", "no", "off"}) {
        if (strcasecmp(v.c_str(), no) == 0) {
            out = false;
            return true;
        }
    }
    return false;
}

// The sign is refused up front because strtoull accepts "-1" and wraps it to a huge value. Base 0
// means the prefix picks the base: "0x10" gives 16 and "010" gives 8.
bool ParseUnsigned(const std::string& v, uint64_t& out) {
    if (v.empty() || v[0] == '-' || v[0] == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(v.c_str(), &end, 0);
    if (errno != 0 || end == v.c_str() || *end != '\0') {
        return false;
    }
    out = value;
    return true;
}

// Takes the same notation as ParseUnsigned, so "0x3C" is 60; "0" and "3601" are refused.
bool ParsePeriod(const std::string& v, uint64_t& out) {
    uint64_t value = 0;
    if (!ParseUnsigned(v, value) || value < 1 || value > 3600) {
        return false;
    }
    out = value;
    return true;
}

// strtod also reads "inf" and "nan", and turns "1e999" into infinity; the finite check stops all
// three.
bool ParseRatio(const std::string& v, double& out) {
    if (v.empty()) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0) {
        return false;
    }
    out = value;
    return true;
}

// A typed key: its parser, what a bad value is not, and the default taken.
struct TypedKey {
    const char* key;
    const char* problem;
    // Only wording for the mistake line. The value really used is the one AgentConfig gives the
    // field, so the two must be changed together.
    const char* fallback;
};
const TypedKey kTypedKeys[] = {
    {"queue_size_ratio", "not a positive number", "1"},
    {"heavy_mode", "not a boolean (1/0, true/false, yes/no, on/off)", "off"},
    {"cert_switch", "not an unsigned integer", "0"},
    {"cache_mode", "not an unsigned integer", "0"},
    {"metrics_period", "not a number of seconds from 1 to 3600", "60"},
};

const char* const kFileName = "agent_config";

std::vector<std::string> KnownKeys() {
    std::vector<std::string> keys(std::begin(kTextKeys), std::end(kTextKeys));
    for (const TypedKey& typed : kTypedKeys) {
        keys.push_back(typed.key);
    }
    return keys;
}

const TypedKey& Typed(const char* key) {
    for (const TypedKey& typed : kTypedKeys) {
        if (std::strcmp(typed.key, key) == 0) {
            return typed;
        }
    }
    // Reached only for a key without a row, so the reference is valid in any case.
    return kTypedKeys[0];
}

} // namespace

// On false the output holds defaults, badKeys is empty and mistakes is left as it was. True does
// not mean faultless: badKeys names the typed keys whose values were refused.
bool ParseAgentConfig(const std::string& text, AgentConfig& out, std::vector<std::string>& badKeys,
                      std::vector<std::string>* mistakes) {
    out = AgentConfig();
    badKeys.clear();
    if (!LooksLikeIni(text)) {
        return false;
    }
    CSimpleIniA ini; // keys are case-insensitive
    if (ini.LoadData(text.data(), text.size()) < 0) {
        return false;
    }
    std::vector<std::string> found = CConfigKeyCheck::UnknownKeyLines(ini, kFileName, KnownKeys());
    for (const char* key : kTextKeys) {
        const char* value = ini.GetValue("", key, nullptr);
        // A blank text value counts as missing, so in CConfig a line "machine_name=" still falls
        // through to the system's host name.
        if (value != nullptr && !Trim(value).empty()) {
            out.texts[key] = Trim(value);
        }
    }
    // A missing key is no error, but an empty one is: "cert_switch=" fails its parser and is
    // reported.
    auto typed = [&](const char* key, auto parse, auto& field) {
        const char* value = ini.GetValue("", key, nullptr);
        if (value != nullptr && !parse(Trim(value), field)) {
            badKeys.push_back(key);
            const TypedKey& typed = Typed(key);
            found.push_back(CConfigKeyCheck::BadValueLine(kFileName, key, value, typed.problem,
                                                          typed.fallback));
        }
    };
    typed("queue_size_ratio", ParseRatio, out.queueSizeRatio);
    typed("heavy_mode", ParseBool, out.heavyMode);
    typed("cert_switch", ParseUnsigned, out.certSwitch);
    typed("cache_mode", ParseUnsigned, out.cacheMode);
    typed("metrics_period", ParsePeriod, out.metricsPeriodSec);
    if (mistakes != nullptr) {
        *mistakes = std::move(found);
    }
    return true;
}
