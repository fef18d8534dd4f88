#pragma once

// The entry point's body: parses the command line, discovers the cards, selects
// the card or cards, dispatches the command and returns the exit status.
int RunQvtctl(int argc, char** argv);
