// OpenSSL set up so that it stays usable until the process ends. Its own
// clean-up at exit would free the locks and tables that threads still
// running then (a sign-in request, an SSH session, a download) use, and such
// a thread would crash the program on its way out. Call before the first
// other use of OpenSSL, libcurl or libssh; the first call decides. Where
// OpenSSL is opened at its first call (kivoro/ondemand/ondemand.hpp), the
// opening does this too, so a start that never uses it never loads it. Any
// thread; idempotent; never fails (OpenSSL then sets itself up on first use).
#pragma once

namespace kivoro::core {

void keep_crypto_through_exit();

}  // namespace kivoro::core
