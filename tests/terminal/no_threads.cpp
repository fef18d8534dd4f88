// Preloaded into qvtctl to make every thread start fail, as on a system that
// has run out of threads.
#include <cerrno>

extern "C" int pthread_create(void*, const void*, void* (*)(void*), void*) { return EAGAIN; }
