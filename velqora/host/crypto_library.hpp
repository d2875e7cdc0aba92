#pragma once
// The cryptography library this build verifies signatures with, as the start-up check of its
// dependencies sees it.
namespace velqora::host {

// Whether Ed25519 can be used: the system's OpenSSL on POSIX (a shared library that may be
// missing, except in the release build, which links it in, or one built without it); the
// Windows build links its implementation statically, so nothing can be missing there.
bool ed25519_available();

}  // namespace velqora::host
