#pragma once
// Marks the calling thread as running a caller's callback (the log callback, the main callback,
// a subscription's callback) for as long as the scope lives. The session calls that end or
// open a session refuse to run inside one: they would wait for the very thread that called
// them, or for a lock that thread holds. Every delivery to a caller's callback opens one.

namespace tavrin {

class LibraryCallbackScope {
public:
    LibraryCallbackScope();
    ~LibraryCallbackScope();
    LibraryCallbackScope(const LibraryCallbackScope&) = delete;
    LibraryCallbackScope& operator=(const LibraryCallbackScope&) = delete;
};

// How many callback deliveries the calling thread is inside (0: none).
int LibraryCallbackDepth();

}  // namespace tavrin
