// Owner of the test programs' precompiled header (cmake/Kx2Pch.cmake).
int main() { return 0; }
