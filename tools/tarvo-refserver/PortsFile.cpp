/*
 * Stores the two ports as a small JSON object and reads them back leniently: a file that is
 * missing, too long or no JSON object makes Read return false with `ports` untouched, while one
 * bad member only turns that port into 0.
 */
#include "PortsFile.h"

#include <fstream>
#include <iterator>

#include "olm/FileUtil.h"
#include "protocol/RapidJson.h"

namespace {

constexpr std::streamsize kMaxFileBytes = 4096;

// An absent member, a non-integer or a value out of range such as 70000 becomes 0.
int PortMember(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt()) {
        return 0;
    }
    const int port = it->value.GetInt();
    return port > 0 && port <= 65535 ? port : 0;
}

} // namespace

bool CPortsFile::Read(const std::string& dir, stPorts& ports) {
    std::ifstream file(Path(dir), std::ios::binary);
    if (!file) {
        return false;
    }
    // One byte beyond the limit is asked for, so 4097 bytes read means the file is too long.
    std::string text(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
    file.read(&text[0], kMaxFileBytes + 1);
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
        return false;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    ports.tcp = PortMember(doc, "tcp_port");
    ports.http = PortMember(doc, "http_port");
    return true;
}

bool CPortsFile::Write(const std::string& dir, const stPorts& ports) {
    const std::string json = "{\"tcp_port\":" + std::to_string(ports.tcp) +
                             ",\"http_port\":" + std::to_string(ports.http) + "}\n";
    return olm::CFileUtil::WriteFileAtomic(Path(dir), json, 0644);
}
