#pragma once

// Returns the module's process-wide state to where a test starts from: the
// session's first-connect statics (the first connect does not wait), the
// protocol keys, the OpenSSL interface, the default application directory, and
// no host configuration, domain configuration, health counters or online-client
// configuration installed (each one installed is deleted). For tests only: the
// module's shared library never calls it, so it is not even linked there.
void ResetModuleStateForTest();
