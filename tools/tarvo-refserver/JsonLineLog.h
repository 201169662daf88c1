#pragma once

#include <string>

#include "olm/UniqueFd.h"

// A file of JSON lines, opened for appending (mode 0600). Each line is written
// with one write call, so a reader sees whole lines or the start of the last one.
class CJsonLineLog {
  public:
    bool Open(const std::string& path);
    // Appends `json` and a line feed; false when the write failed.
    bool Append(const std::string& json);

  private:
    olm::CUniqueFd m_fd;
};
