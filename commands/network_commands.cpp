#include "commands/commands.h"
// Placeholder until the handlers land.
bool ParseIpAddress(const std::string&, std::uint32_t*) { return false; }
std::string FormatIpAddress(std::uint32_t) { return ""; }
CommandOutcome GetIpCommand(CardOsHandle) { return CommandOutcome::Done; }
CommandOutcome SetIpCommand(CardOsHandle, const CommandArguments&, const std::string&) { return CommandOutcome::Done; }
