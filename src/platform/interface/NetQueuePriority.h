#pragma once

// Queue index of an outgoing message: 0 is served first, 4 last.
enum enNetQueuePriority : unsigned int {
    NET_QUEUE_PRIORITY_0 = 0,
    NET_QUEUE_PRIORITY_1 = 1,
    NET_QUEUE_PRIORITY_2 = 2,
    NET_QUEUE_PRIORITY_3 = 3,
    NET_QUEUE_PRIORITY_4 = 4,
    NET_QUEUE_PRIORITY_COUNT = 5,
};
