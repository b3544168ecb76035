#pragma once
// Marks the calling thread as running a caller's callback (the log callback, the main callback,
// a subscription's callback) for as long as the scope lives. The session calls that end or
// open a session refuse to run inside one: they would wait for the very thread that called
// them, or for a lock that thread holds. Every delivery to a caller's callback opens one.

namespace tavrin {

namespace callback_scope_detail {
// The calling thread's count of open scopes; inline, as every pushed message opens a scope.
inline thread_local int depth = 0;
}  // namespace callback_scope_detail

class LibraryCallbackScope {
public:
    LibraryCallbackScope() { ++callback_scope_detail::depth; }
    ~LibraryCallbackScope() { --callback_scope_detail::depth; }
    LibraryCallbackScope(const LibraryCallbackScope&) = delete;
    LibraryCallbackScope& operator=(const LibraryCallbackScope&) = delete;
};

// How many callback deliveries the calling thread is inside (0: none).
inline int LibraryCallbackDepth() { return callback_scope_detail::depth; }

// Marks the calling thread as running the log callback, which the log writer calls inside its
// lock. Opened by the log writer only, beside its LibraryCallbackScope.
class LogCallbackScope {
public:
    LogCallbackScope();
    ~LogCallbackScope();
    LogCallbackScope(const LogCallbackScope&) = delete;
    LogCallbackScope& operator=(const LogCallbackScope&) = delete;
};

// 10000012 when the calling thread runs the log callback, else 0. Called first by every export
// that waits for a library thread: such a thread may be waiting for the log lock that the
// calling thread holds. Logs nothing (the line would come back into the same callback).
int RefuseFromLogCallback();

}  // namespace tavrin
