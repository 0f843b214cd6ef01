/* Areas of plane shapes. */
#include "shapes.h"

/*
;*long rect_area(long width, long height);
*/
long rect_area(long width, long height) { return width * height; }

/*
;*long square_area(long side);
*/
long square_area(long side) { return rect_area(side, side); }
