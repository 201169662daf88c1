#pragma once

namespace tarvo_test {

// The outer key of the envelope when the configuration names none
// (default_key): what a server of the standard setup uses, and what the "ud"
// identity file is encrypted with.
constexpr char kDefaultKey[] = "5F1D7C2A-8B36-4E9D-A0C4-71E2B86F";

} // namespace tarvo_test
