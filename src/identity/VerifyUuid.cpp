#include "identity/VerifyUuid.h"

bool CVerifyUuid::Init() {
    return true;
}

void CVerifyUuid::Uninit() {}

bool CVerifyUuid::DoRequestUuid() {
    return false;
}

std::string CVerifyUuid::ReadUuidFile() {
    return std::string();
}
