#include "tarno/daemon/entry.hpp"

int main(int argc, char** argv) { return tarno::daemon::main(argc, argv); }
