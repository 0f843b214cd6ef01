/* A library source that holds no prototype for the header. */
int shapes_version(void) { return 1; }
