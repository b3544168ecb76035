#include "core/callback_scope.h"

namespace tavrin {
namespace {

thread_local int t_callbackDepth = 0;

}  // namespace

LibraryCallbackScope::LibraryCallbackScope() { ++t_callbackDepth; }

LibraryCallbackScope::~LibraryCallbackScope() { --t_callbackDepth; }

int LibraryCallbackDepth() { return t_callbackDepth; }

}  // namespace tavrin
