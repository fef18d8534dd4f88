#include "commands/commands.h"
// Placeholder until the handlers land.
CommandOutcome GetInfoCommand(CardOsHandle, int) { return CommandOutcome::Done; }
CommandOutcome GetMacCommand(CardOsHandle) { return CommandOutcome::Done; }
CommandOutcome GetTempCommand(CardOsHandle) { return CommandOutcome::Done; }
CommandOutcome GetLoadCommand(CardOsHandle) { return CommandOutcome::Done; }
