/* A shared library without the runtime's entry point. */
int kx2_fake_runtime_marker(void) { return 7; }
