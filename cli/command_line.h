#pragma once
// The one definition of the command line. qvtctl parses with it; the build-time
// generators of completion scripts and the manual page read the same objects,
// so they cannot drift from the real options and command words.

#include <cstdint>
#include <string>
#include <vector>

#include <tclap/CmdLine.h>

extern const char* const COMMAND_WORDS[10];

// A signed 32-bit option value. The library reads an empty token as no digits
// at all and leaves the default, so `-d ""` would select every card; an empty
// or all-blank token is refused with the library's own report for a value
// that does not convert, as `-d x` is.
class IntegerValueArg : public TCLAP::ValueArg<std::int32_t> {
  public:
    using TCLAP::ValueArg<std::int32_t>::ValueArg;
    bool processArg(int* i, std::vector<std::string>& args) override;
};

struct CommandLineDefinition {
    CommandLineDefinition();
    CommandLineDefinition(const CommandLineDefinition&) = delete;
    CommandLineDefinition& operator=(const CommandLineDefinition&) = delete;

    TCLAP::CmdLine cmd;
    // Constructed apart and added by the constructor body of the next member.
    IntegerValueArg device;
    TCLAP::ValueArg<std::string> gstreamer;
    TCLAP::ValueArg<std::string> net;
    IntegerValueArg kav;
    TCLAP::SwitchArg longterm;
    TCLAP::SwitchArg pipeline;
    TCLAP::SwitchArg debug;
    TCLAP::SwitchArg encode;
    TCLAP::SwitchArg raw;
    TCLAP::SwitchArg system;
    std::vector<std::string> commandWords;
    TCLAP::ValuesConstraint<std::string> commandConstraint;
    TCLAP::UnlabeledValueArg<std::string> command;
    TCLAP::UnlabeledMultiArg<std::string> args;
};
