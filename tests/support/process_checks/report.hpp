#pragma once
// The end of a process that one of the process checks caught: the report on
// standard error, with the stack where the check ran, and again in a file
// of its own in $TARNO_CHECK_REPORT_DIR when that is set, so that the test
// run fails on it even when the process that wrote it was stopped without
// anyone looking at how (scripts/check-reports). It allocates nothing, so
// that a check may run where the heap is not to be trusted.
#include <cstddef>

namespace tarno::testing::checks {

// `kind` names the report's file: <dir>/<kind>.<pid>.
[[noreturn]] void report_and_abort(const char* kind, const char* text, std::size_t size);

}  // namespace tarno::testing::checks
