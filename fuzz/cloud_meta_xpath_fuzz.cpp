// get_xpath_json on any document and path: the first line of the input is the
// path, the rest the JSON text. A found value is a string the text contains
// (unescaped strings appear verbatim).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloudmeta/CloudMetaJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    const std::size_t newline = input.find('\n');
    const std::string xpath = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string json =
        newline == std::string::npos ? std::string() : input.substr(newline + 1);
    std::string out = "stale";
    const bool found = get_xpath_json(json, xpath, out);
    if (!found && !out.empty()) {
        std::abort();
    }
    (void)GetInstanceIdFromHuaWeiMetaData(json);
    return 0;
}
