// qvtmon: every card's state as JSON, CSV or Prometheus text.
//
// The first argument may choose a subcommand: serve, textfile and service are
// the exporter's (qvtmon/exporter_commands.h). Anything else is the snapshot
// command line.

#include "qvtmon/exporter_commands.h"
#include "qvtmon/run.h"

int main(int argc, char** argv) {
    int status = 0;
    if (RunExporterCommand(argc, argv, &status)) return status;
    return RunSnapshots(argc, argv);
}
