#include "qvtmon/exporter_commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exporter/jobs.h"
#include "exporter/service.h"
#include "monitor/render.h"
#include "monitor/snapshot.h"

namespace {

// Each job has one Snapshotter, so a card whose request is still outstanding
// from an earlier scrape is not asked again; every snapshot finds the cards
// anew, so cards that come or go between scrapes are seen at the next one.
qvtexport::ScrapeCoalescer::Producer SnapshotProducer(const qvtexport::ExporterArguments& arguments) {
    auto snapshotter = std::make_shared<qvtmon::Snapshotter>();
    qvtmon::SnapshotOptions options;
    options.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(arguments.deadlineSeconds));
    return [snapshotter, options] { return qvtmon::RenderPrometheus(snapshotter->Take(options)); };
}

}  // namespace

bool RunExporterCommand(int argc, char** argv, int* status) {
    if (argc < 2) return false;
    const std::string command = argv[1];
    if (command != qvtexport::SERVE_WORD && command != qvtexport::TEXTFILE_WORD &&
        command != qvtexport::SERVICE_WORD)
        return false;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (command == qvtexport::SERVICE_WORD) *status = qvtexport::RunServiceCommand(args, SnapshotProducer);
    else *status = qvtexport::RunInConsole(args, SnapshotProducer);
    return true;
}
