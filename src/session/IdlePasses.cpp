#include "session/IdlePasses.h"

unsigned long CIdlePasses::SkippableAfter(unsigned long count) {
    unsigned long skippable = 0;
    for (unsigned long before = count;; ++before, ++skippable) {
        if (before % kMonitorEveryPasses == 0 || (before + 1) % kSilenceCheckEveryPasses == 0) {
            return skippable;
        }
    }
}

unsigned long CIdlePasses::DueBefore(TimePoint first, Duration period, TimePoint now,
                                     unsigned long skippable) {
    if (now <= first || period <= Duration::zero()) {
        return 0;
    }
    // Passes due at first + k * period for k < ceil((now - first) / period).
    const auto elapsed = now - first;
    const unsigned long due = static_cast<unsigned long>((elapsed + period - Duration(1)) / period);
    return due < skippable ? due : skippable;
}
