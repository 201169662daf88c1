/*
 * Declares a static CPU count query that needs no object.
 */
#pragma once

#include "common/Export.h"

namespace olm {

class OLM_API COSInfo {
  public:
    static int GetCpuCount();
};

} // namespace olm
