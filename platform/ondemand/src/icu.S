// ICU's C functions the Unicode text helpers call, bound at the first of
// them. ICU's names carry its major version (KIVORO_ICU_MAJOR, from the
// build), as do its file's.
#include "stubs.inc"

#define ONDEMAND_CAT2(a, b) a##b
#define ONDEMAND_CAT(a, b) ONDEMAND_CAT2(a, b)
#define ONDEMAND_STR2(a) #a
#define ONDEMAND_STR(a) ONDEMAND_STR2(a)
#define ICU(name) ONDEMAND_CAT(ONDEMAND_CAT(name, _), KIVORO_ICU_MAJOR)

ondemand_library icu, ONDEMAND_STR(ONDEMAND_CAT(libicuuc.so., KIVORO_ICU_MAJOR))
ondemand_function icu, ICU(u_charType)
ondemand_function icu, ICU(u_hasBinaryProperty)
ondemand_function icu, ICU(u_strFromUTF8WithSub)
ondemand_function icu, ICU(u_strToLower)
ondemand_function icu, ICU(u_strToUpper)
ondemand_function icu, ICU(u_strToUTF8WithSub)
ondemand_function icu, ICU(unorm2_getNFCInstance)
ondemand_function icu, ICU(unorm2_normalize)
ondemand_library_end icu, 0
