#pragma once
// User rights and limits: the permission-type lookup, the CFFEX type-code check and its periodic
// recheck, and the parse of the account service's special-permission reply. They are operations
// of the login-session store (declared in session/login_info_mgr.h) and take its lock; this header
// adds what their callers need beside them.
#include <cstdint>

#include "session/login_info_mgr.h"

namespace tavrin {

// Answers of CLoginInfoMgr::CheckPermission and CLoginInfoMgr::CheckCffexTypeAccess.
constexpr int kRightAbsent = 0;        // no entry of the type / no subject for the type code
constexpr int kRightGranted = 1;       // an entry within its validity window
constexpr int kRightOutOfWindow = 2;   // entries exist, none within its window

}  // namespace tavrin
