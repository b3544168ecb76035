/*
 * Counts each thread's open log callback scopes, so that a call made inside one is refused with
 * TK_ERR_OPERATION.
 */
#include "core/callback_scope.h"

#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

thread_local int t_logCallbackDepth = 0;

}  // namespace

LogCallbackScope::LogCallbackScope() { ++t_logCallbackDepth; }

LogCallbackScope::~LogCallbackScope() { --t_logCallbackDepth; }

int RefuseFromLogCallback() { return t_logCallbackDepth > 0 ? TK_ERR_OPERATION : TK_SUCCESS; }

}  // namespace tavrin
