#include "driver.h"

int main(int argc, char **argv) { return protosift_main(argc, argv); }
