// The child reaper takes SIGCHLD in a wait of its own and otherwise looks
// only every 200 ms. A thread that leaves the signal unblocked swallows it,
// which rounds every timed run of a reference tool up to that tick. Blocked
// here, before main, every thread started later inherits the mask.
#include <signal.h>

namespace {

const bool blocked = [] {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  return pthread_sigmask(SIG_BLOCK, &child, nullptr) == 0;
}();

}  // namespace
