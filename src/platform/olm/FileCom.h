#pragma once

#include <string>

#include "common/Export.h"

namespace olm {

// An open file, closed on destruction.
class OLM_API CFileCom {
  public:
    explicit CFileCom(const std::string& path);
    ~CFileCom();
    // flag: open(2) flags; new files get mode 0600.
    bool open(int flag);
    void close();
    long long size() const;
    unsigned GetPermissions() const;
    bool SetPermissions(unsigned mode);
    int fd() const { return m_fd; }

    CFileCom(const CFileCom&) = delete;
    CFileCom& operator=(const CFileCom&) = delete;

  private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace olm
