#pragma once
// The session exports start, stop, setcallback, setproxy and setserverlistdir (declared in
// interface/TavrinAPI.h) run on the caller's thread. This header holds what they share with the
// rest of the library.
//
// start: log callback and level; notice thread; one login at a time; server list and its
// version; "USEPROXY=", "USEINNERNET=", "USEHTTP="; update-check thread; the login (phone
// message, account, else stored tokens) with one retry per address after a network failure and
// a move to the next login address after 10000004, 10000009 or 10001015; after a success the
// configuration download.
// stop: ends every worker of the library and joins it; never call it from a library callback.
namespace tavrin {

// True while a start performs a login. Any thread.
bool LoginInProgress();

// setproxy's address check: 0, 10003001 (null or empty) or 10003003 (not a dotted IPv4 text of
// at most 15 characters with four pieces of at most 255).
int CheckProxyAddress(const char* address);

}  // namespace tavrin
