#pragma once
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tarno::kernel::detail {

// Starts a thread with SIGCHLD blocked from its first instruction on.
template <class F>
std::thread start_thread(F f) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread t(std::move(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace tarno::kernel::detail
