// The program's entry point: the whole run is protosift_main (protosift.cpp).
#include "driver.h"

int main(int argc, char **argv) { return protosift_main(argc, argv); }
