#pragma once

#include <string>
#include <utility>
#include <vector>

// One HTTP/1.x request as the server read it.
struct stHttpRequest {
    std::string strMethod;
    std::string strTarget; // as sent: path and query
    std::string strPath;   // the target before '?'
    std::string strVersion;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in order
    std::string strBody;

    // The value of the first header of that (lower-case) name, "" when none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};
