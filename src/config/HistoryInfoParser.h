#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The persisted members of the history info cache, named after their JSON keys.
struct stHistoryInfo {
    std::string tcp_domain;
    std::string tcp_ip;
    std::string http_get_domain;
    std::string http_post_domain;
    std::string instance_id;
    int64_t cache_mode = 0;
    int64_t fail_time_with_update2 = 0;
    int64_t success_time_with_update2 = 0;
    int64_t meta_server_fail_time = 0;
    int64_t meta_server_success_time = 0;

    bool operator==(const stHistoryInfo& other) const;
    bool operator!=(const stHistoryInfo& other) const { return !(*this == other); }
};

// JSON reading and writing of the history info cache; no I/O.
class CHistoryInfoParser {
  public:
    // Fills `info` from a JSON object text. A string key that is missing or not a
    // string clears its member; a number key that is missing or does not fit
    // keeps its member. Keys of the wrong type are listed in `badKeys`. False
    // (info untouched) when the text is not a JSON object.
    static bool Parse(const std::string& text, stHistoryInfo& info,
                      std::vector<std::string>* badKeys = nullptr);

    // Styled JSON, keys in ascending order, one member per line.
    static std::string Render(const stHistoryInfo& info);
};
