// The one source of the test program that carries the shared precompiled header of the tests
// (cmake/Velto.cmake).
int main() { return 0; }
