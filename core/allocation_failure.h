#pragma once
// A failed allocation, whichever library raised it, in one place. The C++ library throws
// std::bad_alloc; the JSON library throws its own exception and says in its text that it could
// not allocate (its other exceptions are true faults of a document or of a value's kind). Every
// handler that turns exceptions into result codes asks here, so that a failed allocation is
// 10000003 and nothing else.
#include <exception>

namespace tavrin {

// Whether `failure` reports a failed allocation.
bool IsAllocationFailure(const std::exception& failure) noexcept;

// For a handler that reads some exceptions as a verdict on data (a member of the wrong kind): a
// failed allocation says nothing of the data, so it leaves as std::bad_alloc for the caller's
// handler. Returns when `failure` is anything else.
void RethrowAllocationFailure(const std::exception& failure);

// Inside a catch handler: the result code of the exception being handled, 10000003 for a failed
// allocation and 10000007 for anything else, logged in one line "[where] fail: [code] what"
// (formatted without allocating; a log callback that throws loses only the line).
int LogHandledException(const char* where) noexcept;

}  // namespace tavrin
