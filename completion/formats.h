#pragma once
// The generated files of a program, one function per format. Each returns the
// whole file; GenerateFiles writes all four.

#include <string>
#include <vector>

#include <tclap/CmdLine.h>

#include "completion/definition.h"

namespace completion {

std::string BashCompletion(const Definition& definition, const ProgramDoc& doc);
std::string PowerShellCompletion(const Definition& definition, const ProgramDoc& doc);
std::string ManualPage(const Definition& definition, const ProgramDoc& doc);
// The library's own zsh output; it parses a command line that cmd accepts.
std::string ZshCompletion(TCLAP::CmdLine& cmd, const Definition& definition, const ProgramDoc& doc);

// The body of a generator's main: "GENERATOR OUTPUT_FOLDER" writes
// PROGRAM.bash, _PROGRAM, PROGRAM-completion.ps1 and PROGRAM.SECTION there, or
// none of them when the definition and the documentation disagree. Returns the
// exit status.
int GenerateFiles(int argc, char** argv, TCLAP::CmdLine& cmd,
                  const std::vector<std::string>& commandWords, const ProgramDoc& doc);

}  // namespace completion
