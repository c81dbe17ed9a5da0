/* Counters of the stand-in SDK, for tests only: they tell whether the reader
 * initialised the SDK once and released everything it created. Not part of
 * the vendor's API; nothing but tests may include this header.
 * Any thread: the counters are atomic. Nothing fails. */
#ifndef KIVORO_SKETCHUP_SDK_STANDIN_H
#define KIVORO_SKETCHUP_SDK_STANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SUStandInCounts {
    size_t initialize_calls; /* SUInitialize calls since the process started */
    size_t models;           /* models open now */
    /* objects the caller created and has not released yet */
    size_t strings;
    size_t typed_values;
    size_t image_reps;
    size_t mesh_helpers;
    size_t instance_paths;
    size_t models_opened; /* successful opens since the process started */
} SUStandInCounts;

SUStandInCounts SUStandInGetCounts(void);

#ifdef __cplusplus
}
#endif

#endif
