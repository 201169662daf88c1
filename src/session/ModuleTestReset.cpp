#include "session/ModuleTestReset.h"

#include "common/Singleton.h"
#include "host/Config.h"
#include "host/GlobalDomainConfig.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "olm/OpensslInterface.h"
#include "olm/ToolUtil.h"
#include "protocol/ProtocolKey.h"
#include "session/NetWork.h"

void ResetModuleStateForTest() {
    CSingleton<COnlineClientConf>::SetInstanceForTest(nullptr);
    CSingleton<CMtIntf>::SetInstanceForTest(nullptr);
    CSingleton<CGlobalDomainConfig>::SetInstanceForTest(nullptr);
    CSingleton<CConfig>::SetInstanceForTest(nullptr);
    CNetWork::ResetProcessStateForTest();
    CProtocolKey::GetInstance()->ResetForTest();
    olm::RemoveOpensslInterface();
    olm::CToolUtil::SetApplicationDirPath("");
}
