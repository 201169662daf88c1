// Descriptor parsing: any text handed to PrepareMetaDataFromText must leave a
// list of complete descriptors (or the old list) and never crash; the readers
// must then work on whatever was taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "cloudmeta/CloudMetaServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    CCloudMetaServer server;
    const bool held = server.PrepareMetaDataFromText(text);
    if (held != (server.MetaDataCountForTest() > 0)) {
        std::abort();
    }
    std::map<std::string, std::string> table;
    server.AddCloudMetaTypesForVendor(table);
    (void)server.FindCloudMetaTypeForFile(); // existence tests only
    CloudMetaData found;
    for (const auto& entry : table) {
        if (!server.GetMetaDataForCloudType(entry.second, found)) {
            std::abort(); // every vendor entry came from a held descriptor
        }
    }
    return 0;
}
