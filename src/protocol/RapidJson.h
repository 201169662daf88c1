#pragma once

// Moved to src/platform/common so that host/ reads JSON through the same wrapper.
#include "common/RapidJson.h"
