#pragma once

#include <cstdint>

// Frames and bytes sent for one statistics key since the last report.
struct _stMsgStat {
    uint64_t nPktCnt = 0;
    uint64_t nBytes = 0; // headers included
};
