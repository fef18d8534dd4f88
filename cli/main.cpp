#include "cli/dispatch.h"

int main(int argc, char** argv) { return RunQvtctl(argc, argv); }
