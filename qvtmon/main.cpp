// qvtmon: every card's state as JSON, CSV or Prometheus text.
//
// A subcommand is chosen by the first argument and gets the arguments after
// it, as in
//   if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return RunServe(argc - 1, argv + 1);
// Anything else is the snapshot command line.

#include "qvtmon/run.h"

int main(int argc, char** argv) { return RunSnapshots(argc, argv); }
