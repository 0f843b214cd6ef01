/* Perimeters of plane shapes. */
#include "shapes.h"

/*
;*long rect_perimeter(long width, long height);
*/
long rect_perimeter(long width, long height) { return 2 * (width + height); }
