#pragma once

#include <string>

#include "olm/PlainMutexUtil.h"

// The uuid request; its steps are members of CVerifyUuid.

// Held for the whole of every uuid request; guards the region state that one
// request leaves for the next.
olm::CPlainMutexUtil& UuidRequestMutex();
// A uuid the server may assign: 1 to 128 printable ASCII bytes without "##".
bool IsUsableUuid(const std::string& uuid);
