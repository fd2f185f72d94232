/* Points and rectangles, shared by the pixel context and the window helpers. */
#ifndef ESCGP_GEOMETRY_H
#define ESCGP_GEOMETRY_H

#include <stdint.h>

#include "escgp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct POINTL {
    int32_t x;
    int32_t y;
} POINTL;

typedef struct RECTL {
    int32_t xLeft;
    int32_t yBottom;
    int32_t xRight;
    int32_t yTop;
} RECTL;

#ifdef __cplusplus
}
#endif

#endif
