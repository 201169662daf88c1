#include "protocol/OsVersionProtocol.h"

#include "common/RapidJson.h"
#include "common/Singleton.h"
#include "host/Config.h"
#include "protocol/Wire.h"

bool COsVersionProtocol::Serialize(std::string& type, std::string& data) {
    type = CWire::kOsVersionType;
    try {
        std::string osVersion;
        if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
            config->GetSysInfo(osVersion);
        }
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("os_version");
        writer.String(osVersion.data(), static_cast<rapidjson::SizeType>(osVersion.size()));
        if (!writer.EndObject()) {
            return false;
        }
        data.assign(buffer.GetString(), buffer.GetSize());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
