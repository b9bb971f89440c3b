#pragma once
// GoogleTest's ASSERT_* macros `return;`, which a coroutine cannot do; these
// end the coroutine instead.
#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
