#pragma once
// Test hook of the Linux device I/O stand-in.

// How long the stand-in waits for the virtual driver's reply before it counts
// the connection as broken; 10 seconds unless a test shortens it so that a
// silent driver does not hold the test up.
void SetDeviceReplyTimeoutForTesting(int milliseconds);
