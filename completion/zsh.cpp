// zsh: the library's own completion output for the command line.

#include <iostream>
#include <sstream>

#include <tclap/ZshCompletionOutput.h>

#include "completion/formats.h"

namespace completion {

std::string ZshCompletion(TCLAP::CmdLine& cmd, const Definition& definition, const ProgramDoc& doc) {
    // The output names the program after the parsed argument vector, so the
    // command line is given arguments that it accepts.
    std::vector<std::string> argv = {doc.program};
    if (!definition.commands.empty()) argv.push_back(definition.commands.front());
    cmd.parse(argv);
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    TCLAP::ZshCompletionOutput zsh;
    zsh.usage(cmd);
    std::cout.rdbuf(saved);
    return out.str();
}

}  // namespace completion
