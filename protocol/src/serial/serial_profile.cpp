/*
 * Checks a serial connection profile and builds the JSON schema that describes one. The check
 * joins every condition into a single result, so a refusal is the same invalid_input error
 * whichever field caused it. The schema starts from the profile's codec, and the caller's use
 * decides which members it lists as required.
 */
#include <nlohmann/json.hpp>

#include "tarno/protocol/serial.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::protocol::serial {
namespace {

// Present, not only white space, within `limit` bytes and free of controls.
bool filled_text(std::string_view s, std::size_t limit) {
  return !text::is_blank(s) && s.size() <= limit && !text::has_control_character(s);
}

}  // namespace

std::expected<void, RpcError> SerialProfile::validate() const {
  // An empty group passes, while name and port must hold more than white space.
  const bool valid = id.size() <= kMaxSerialIdBytes && filled_text(name, kMaxSerialNameBytes) &&
                     group.size() <= kMaxSerialGroupBytes && !text::has_control_character(group) &&
                     filled_text(port, kMaxSerialPortBytes) && baud_rate >= kMinBaudRate && baud_rate <= kMaxBaudRate &&
                     data_bits >= 5 && data_bits <= 8 && (stop_bits == 1 || stop_bits == 2);
  if (valid) return {};
  return std::unexpected(
      RpcError::localized("invalid_input", "core.invalid.serial.connection.name.device.or.85cbaff9"));
}

json::Value serial_profile_schema(SchemaUse use) {
  json::Value schema = json::root_schema<SerialProfile>();
  schema["description"] =
      "Serial connection settings shared by every Tarno client. Validation and all device input and output happen "
      "in the daemon.";
  if (use == SchemaUse::output) {
    // For output the required list becomes all of the codec's keys; another use keeps what
    // root_schema made.
    json::Value required = json::Value::array();
    for (auto key : json::Codec<SerialProfile>::keys) required.push_back(key);
    schema["required"] = std::move(required);
  }
  return schema;
}

}  // namespace tarno::protocol::serial
