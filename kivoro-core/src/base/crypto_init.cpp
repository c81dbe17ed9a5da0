/*
 * Tells OpenSSL, once per process, to register no exit handler, so it stays usable during exit.
 */
#include "kivoro/core/base/crypto_init.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace kivoro::core {

void keep_crypto_through_exit() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace kivoro::core
