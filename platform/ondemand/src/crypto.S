// libcrypto's functions the program calls (hashes, the vault's cipher, the
// update signature, the HTTPS client's certificate checks), bound at the
// first of them; OpenSSL is set up to outlast exit before any other call.
#include "stubs.inc"

ondemand_library crypto, "libcrypto.so.3"
ondemand_function crypto, ASN1_STRING_get0_data
ondemand_function crypto, ASN1_STRING_length
ondemand_function crypto, ASN1_TIME_to_tm
ondemand_function crypto, BIO_free
ondemand_function crypto, BIO_new_mem_buf
ondemand_function crypto, CRYPTO_get_ex_new_index
ondemand_function crypto, EVP_CIPHER_CTX_ctrl
ondemand_function crypto, EVP_CIPHER_CTX_free
ondemand_function crypto, EVP_CIPHER_CTX_new
ondemand_function crypto, EVP_DecryptFinal_ex
ondemand_function crypto, EVP_DecryptInit_ex
ondemand_function crypto, EVP_DecryptUpdate
ondemand_function crypto, EVP_DigestFinal_ex
ondemand_function crypto, EVP_DigestInit_ex
ondemand_function crypto, EVP_DigestUpdate
ondemand_function crypto, EVP_DigestVerify
ondemand_function crypto, EVP_DigestVerifyInit
ondemand_function crypto, EVP_EncodeBlock
ondemand_function crypto, EVP_EncryptFinal_ex
ondemand_function crypto, EVP_EncryptInit_ex
ondemand_function crypto, EVP_EncryptUpdate
ondemand_function crypto, EVP_MD_CTX_free
ondemand_function crypto, EVP_MD_CTX_new
ondemand_function crypto, EVP_PKEY_free
ondemand_function crypto, EVP_PKEY_get_id
ondemand_function crypto, EVP_aes_256_gcm
ondemand_function crypto, EVP_sha256
ondemand_function crypto, GENERAL_NAMES_free
ondemand_function crypto, OPENSSL_init_crypto
ondemand_function crypto, OPENSSL_sk_num
ondemand_function crypto, OPENSSL_sk_value
ondemand_function crypto, PEM_read_bio_PUBKEY
ondemand_function crypto, RAND_bytes
ondemand_function crypto, SHA256
ondemand_function crypto, X509_NAME_get_text_by_NID
ondemand_function crypto, X509_STORE_CTX_get_current_cert
ondemand_function crypto, X509_STORE_CTX_get_error
ondemand_function crypto, X509_STORE_CTX_get_error_depth
ondemand_function crypto, X509_STORE_CTX_get_ex_data
ondemand_function crypto, X509_STORE_load_file
ondemand_function crypto, X509_get0_notAfter
ondemand_function crypto, X509_get0_notBefore
ondemand_function crypto, X509_get_ext_d2i
ondemand_function crypto, X509_get_subject_name
ondemand_function crypto, X509_verify_cert_error_string
ondemand_library_end crypto, kivoro_ondemand_crypto_opened
