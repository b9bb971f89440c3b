# Turns the host programs of task tracking into one C++ source holding each
# as a string.
set(body "// Generated from core/src/remote_tasks/host; do not edit.
#include <string_view>
namespace tarno::core::service::remote_tasks::detail {
")
foreach(pair "kCollectorProgram=collector.py" "kAgentProgram=agent.py" "kShellHooks=shell.sh")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ ${DIR}/${file} text)
  string(FIND "${text}" ")tarno_host\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  # The installer writes each program with a trailing newline of its own.
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(APPEND body "extern const std::string_view ${name};
const std::string_view ${name} = R\"tarno_host(${text})tarno_host\";
")
endforeach()
string(APPEND body "}
")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
