#pragma once

#include <cstddef>
#include <string>

#include "common/Export.h"

namespace olm {

// Base of an object that owns one thread running its virtual run().
class OLM_API CThreadUtil {
  public:
    CThreadUtil();
    virtual ~CThreadUtil();

    // Starts the thread; false when it runs already or cannot be started.
    bool startThread();
    virtual void run() = 0;
    bool IsThreadRunning() const;
    // Waits until run() has returned (the derived class ends it with its own flag).
    void waitForThreadFinish();

    static void SetThreadName(const std::string& name);
    static unsigned int GetCurrentThreadId();
    // A non-negative random int from the operating system's cryptographic generator.
    static int GetRandom();
    // Fills `buf` with cryptographically random bytes; false when the generator fails.
    static bool GetRandomBytes(unsigned char* buf, std::size_t len);
    // Factor applied to pauses (1 normally; the host may raise it under load).
    static int GetSleepRatio();
    static void SetSleepRatio(int ratio);

    CThreadUtil(const CThreadUtil&) = delete;
    CThreadUtil& operator=(const CThreadUtil&) = delete;

  private:
    struct Impl;
    Impl* m_impl;
};

} // namespace olm
