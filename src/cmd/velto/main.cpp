#include "cmd/velto/entry.h"

int main(int argc, char** argv) { return velto::cmd::Main(argc, argv); }
