#pragma once

#include <string>

// Certificate synchronisation; its two steps are members of CVerifyUuid.

// The certificate path over the configured domains, non-CDN first, the CDN last.
bool DownloadHttpCertWithCDNAtLast(const std::string& path, std::string& body,
                                   std::string& usedDomain, unsigned timeout);
