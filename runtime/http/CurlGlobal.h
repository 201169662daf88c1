#pragma once

namespace olm::http {

// Initialises libcurl once per process (curl_global_init is not safe to race).
// Every transfer calls it before creating its easy handle.
void EnsureCurlGlobalInit();

} // namespace olm::http
