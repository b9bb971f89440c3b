/*
 * Builds RPC errors, optionally with a localized message in their data under "i18n", and writes
 * them as JSON text, a JSON value or diagnostic text. The message text is already rendered, while
 * the "i18n" entry keeps key and arguments.
 */
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {

RpcError RpcError::localized(std::string_view code, const localization::LocalizedMessage& message) {
  RpcError error(code, message.display());
  error.data = nlohmann::json::object();
  error.data["i18n"] = localization::to_value(message);
  return error;
}

RpcError RpcError::localized(std::string_view code, std::string_view key, std::vector<std::string> args) {
  return localized(code, localization::message(key, std::move(args)));
}

// Replaces the data but carries an existing "i18n" entry over, overwriting one in the new value.
// If the new value is not an object it is wrapped: 5 becomes {"details":5,"i18n":...}.
RpcError RpcError::with_data(nlohmann::json value) && {
  std::optional<nlohmann::json> i18n;
  if (data.is_object()) {
    if (auto it = data.find("i18n"); it != data.end()) i18n = std::move(*it);
  }
  data = std::move(value);
  if (i18n) {
    if (data.is_object()) {
      data["i18n"] = std::move(*i18n);
    } else {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["details"] = std::move(data);
      wrapped["i18n"] = std::move(*i18n);
      data = std::move(wrapped);
    }
  }
  return std::move(*this);
}

RpcError RpcError::with_data(nlohmann::json value) const& {
  RpcError copy = *this;
  return std::move(copy).with_data(std::move(value));
}

namespace {
std::string dump(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line, and the replace handler puts U+FFFD for invalid UTF-8,
  // where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string RpcError::debug() const {
  return "RpcError { code: " + dump(code) + ", message: " + dump(message) + ", data: " + dump(data) + " }";
}

std::string RpcError::to_compact_json() const {
  std::string out;
  out.reserve(128);
  // Written by hand to fix the member order, as nlohmann::json sorts object keys and would put
  // data before message.
  out += "{\"code\":";
  out += dump(code);
  out += ",\"message\":";
  out += dump(message);
  out += ",\"data\":";
  out += dump(data);
  out += '}';
  return out;
}

nlohmann::json RpcError::to_value() const {
  return nlohmann::json{{"code", code}, {"message", message}, {"data", data}};
}

}  // namespace tarno::protocol
