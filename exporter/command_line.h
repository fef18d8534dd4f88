#pragma once
// The command lines of `qvtmon serve` and `qvtmon textfile`, with flag names
// after node_exporter's and windows_exporter's.

#include <string>
#include <vector>

#include "exporter/http_server.h"

namespace qvtexport {

constexpr double DEFAULT_DEADLINE_SECONDS = 2.0;
constexpr double DEFAULT_TEXTFILE_INTERVAL_SECONDS = 15.0;

struct ExporterArguments {
    enum class Command { Serve, Textfile };
    Command command = Command::Serve;
    HttpServerOptions http;       // serve
    std::string directory;        // textfile
    double intervalSeconds = DEFAULT_TEXTFILE_INTERVAL_SECONDS;  // textfile; 0: once
    double deadlineSeconds = DEFAULT_DEADLINE_SECONDS;  // per card, both
};

// Parses `serve ...` or `textfile ...` (the command word first). In a
// console the command-line library prints help and parse errors and ends the
// process as usual; otherwise (the service) nothing is printed and a wrong
// argument returns false. Both return false with *error set for values the
// library accepts but the exporter does not (an address without a port).
bool ParseExporterArguments(const std::vector<std::string>& args, bool console, ExporterArguments* parsed,
                            std::string* error);

}  // namespace qvtexport
