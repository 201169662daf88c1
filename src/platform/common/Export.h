#pragma once

// Symbols of the runtime and host libraries stay visible even when the including
// target is built with -fvisibility=hidden (the module is).
#define OLM_API __attribute__((visibility("default")))
