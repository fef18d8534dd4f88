// The floor of any command: a statically linked C++ program that starts and
// exits, nothing more.

int main() { return 0; }
