#pragma once

#include <string>
#include <vector>

// One cloud metadata descriptor: how to recognise a cloud ("vendor" substring or
// "file" existence) and how to ask its metadata service for the instance id.
// Members are named after their JSON keys.
struct CloudMetaData {
    std::string cloud_type;
    std::string match_type;
    std::string match_value;
    std::string url;
    std::string method;
    std::vector<std::string> headers; // complete header lines, sent in order
    std::string body;
    std::string res_id_fetch_type;
    std::string json_xpath;
};
