// The header generator's settings and routines, shared by its entry point,
// its tests and its fuzz targets.
#ifndef PROTOSIFT_DRIVER_H
#define PROTOSIFT_DRIVER_H

#include <cstdio>

#include "toollib.h"

extern char FileMode[2];       // "w" or "a": how a named destination is opened
extern const char *FileName;   // the destination; null means standard output
extern BOOL quiet;             // nonzero: no comment lines
extern FILE *dest;             // the destination stream
extern const char *guard;      // the include guard's macro
extern BOOL c89;               // nonzero: the frame's comments as /* */, as C89 has no //
extern BOOL lfEnds;            // nonzero: a named destination's lines end in LF alone
extern BOOL check;             // nonzero: nothing written; the status says whether dest is up to date
extern BOOL compare;           // nonzero: dest replaced only when its bytes change
extern const char *depFile;    // the dependency file to write; null: none

void boolargs(char select, char *string);
void getfilename(char select, char *string);
void readText(FILE *inF, FILE *outF, char *name);

// The whole run; its result is the exit status.
int protosift_main(int argc, char **argv);

#endif
