#pragma once
// The one error value of the request/response layer. Clients switch on
// `code`; `message` is English for people; `data` is null or extra detail,
// and for a localized error holds the message under `i18n`.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/protocol/localization.hpp"

namespace tarno::protocol {

struct RpcError {
  std::string code;
  std::string message;
  nlohmann::json data;  // null when there is nothing more

  RpcError() = default;
  RpcError(std::string_view code, std::string message) : code(code), message(std::move(message)) {}

  // code, the message's display text, and data {"i18n": <message>}.
  static RpcError localized(std::string_view code, const localization::LocalizedMessage& message);
  // Shorthand for localized(code, localization::message(key, args)).
  static RpcError localized(std::string_view code, std::string_view key, std::vector<std::string> args = {});

  // Replaces data, keeping a localized error's i18n member.
  RpcError with_data(nlohmann::json value) &&;
  RpcError with_data(nlohmann::json value) const&;

  // Display text: the message alone.
  const std::string& display() const { return message; }
  std::string debug() const;

  // {"code":…,"message":…,"data":…} in that order, compact.
  std::string to_compact_json() const;
  // The error as a generic value (members sorted: code, data, message).
  nlohmann::json to_value() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace tarno::protocol
