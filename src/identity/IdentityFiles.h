#pragma once

#include <string>

// The identity files "ud" and "ui_ud" in the global configuration directory; the
// uuid's own reader and storing step are members of CVerifyUuid.

// The global configuration directory, created when missing; "" when it cannot be.
std::string GetAndMakeGlobalcfgDir();
// The custom uuid kept in "ud", or "".
std::string ReadUuidFromUdFile();
// Decodes the content of a "ui_ud" file; true with `uuid` set when it holds
// exactly "uuid##length" with a non-empty uuid.
bool DecryptUuid(const std::string& content, std::string& uuid);
