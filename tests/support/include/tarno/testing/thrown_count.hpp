#pragma once
// Counts every C++ exception thrown in the program on its way to the
// runtime, for tests that show a path ends its waits without one. It defines
// the program's own __cxa_throw (which forwards to the runtime's), so only
// one source file of a test program includes it.
#include <dlfcn.h>

#include <atomic>

namespace tarno::testing {

inline std::atomic<int> thrown_count{0};

}  // namespace tarno::testing

// Declared as the compiler's own builtin declares it.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  tarno::testing::thrown_count.fetch_add(1);
  next(object, type, destroy);
  __builtin_unreachable();
}
