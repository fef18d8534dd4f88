#include "cli/dispatch.h"
#include "platform/host_text.h"

int main(int argc, char** argv) {
    // Before anything is opened, so that no card connection can become a
    // standard stream.
    if (!OpenMissingStandardStreams()) return EXIT_OUTPUT_FAILED;
    if (!WatchStandardOutput()) return EXIT_OUTPUT_FAILED;
    return RunQvtctl(argc, argv);
}
