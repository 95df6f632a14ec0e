/* A shared object shaped like a bundle binary but exporting no entry points. */
int kx2_test_not_a_plugin(void) { return 42; }
