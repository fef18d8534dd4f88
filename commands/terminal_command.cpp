#include "commands/commands.h"
// Placeholder until the terminal lands.
void RunTerminal(CardOsHandle) {}
void TerminalInputThread(CardOsHandle) {}
