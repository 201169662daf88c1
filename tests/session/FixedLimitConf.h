#pragma once

#include "host/OnlineClientConf.h"
#include "session/TcpMessageBuffer.h"

// The host's online configuration with a fixed message count limit for the buffer.
class FixedLimitConf : public COnlineClientConf {
  public:
    explicit FixedLimitConf(long limit) : m_limit(limit) {}
    long CalcMaxCountWithQueueSizeRatio(long base) override {
        return base == CTcpMessageBuffer::kCountBase ? m_limit : base;
    }

  private:
    long m_limit;
};
