#include "commands/commands.h"
// Placeholder until the handlers land.
CommandOutcome GetLogsCommand(CardOsHandle, int, const CommandArguments&, const std::string&, bool) { return CommandOutcome::Done; }
CommandOutcome SetLogCommand(CardOsHandle, const CommandArguments&, const std::string&, const LoggingOptions&) { return CommandOutcome::Done; }
