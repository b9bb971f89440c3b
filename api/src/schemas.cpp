// Root schemas of the wire records, reached from the declarations.
#include "tarno/api/json_forms.hpp"

namespace tarno::api {

namespace detail {

json::Value terminal_input_data_schema(json::SchemaGenerator& gen) {
  json::Value s = gen.subschema<Bytes>();
  s["maxItems"] = kTerminalInputLimit;
  return s;
}

}  // namespace detail

template <class Record>
json::Value root_schema_of() {
  return json::root_schema<Record>();
}

template json::Value root_schema_of<CoreStatus>();
template json::Value root_schema_of<CoreStatusInfo>();
template json::Value root_schema_of<CoreShutdown>();
template json::Value root_schema_of<ControlAck>();
template json::Value root_schema_of<TerminalInput>();
template json::Value root_schema_of<TerminalResize>();
template json::Value root_schema_of<TerminalOutput>();
template json::Value root_schema_of<TerminalOutputChunk>();
template json::Value root_schema_of<ApiError>();
template json::Value root_schema_of<ErrorCode>();
template json::Value root_schema_of<Capability>();

}  // namespace tarno::api
