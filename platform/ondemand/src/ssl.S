// libssl's functions the HTTPS client's certificate check calls (inside
// libcurl's hand-shake, which has opened the library already).
#include "stubs.inc"

ondemand_library ssl, "libssl.so.3"
ondemand_function ssl, SSL_CTX_get_cert_store
ondemand_function ssl, SSL_CTX_get_ex_data
ondemand_function ssl, SSL_CTX_get_verify_mode
ondemand_function ssl, SSL_CTX_set_ex_data
ondemand_function ssl, SSL_CTX_set_verify
ondemand_function ssl, SSL_get_SSL_CTX
ondemand_function ssl, SSL_get_ex_data_X509_STORE_CTX_idx
ondemand_library_end ssl, 0
