#pragma once
// Messages that reach people are addressed by a key so that a client can show
// its own translation; the daemon itself renders English from the catalog
// compiled into the program and hands key, arguments and text on together.
// The message's JSON record is in localization_record.hpp, for the units
// that read or write one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/value.hpp"

namespace tarno::protocol::localization {

struct LocalizedMessage {
  std::string key;
  std::vector<std::string> args;
  std::string fallback;
  std::optional<std::string> context;

  // The context, ": ", then the fallback; the fallback alone without context.
  std::string display() const;
  // `LocalizedMessage { key: "…", args: […], fallback: "…", context: None }`
  std::string debug() const;

  friend bool operator==(const LocalizedMessage&, const LocalizedMessage&) = default;
};

// Builds the message for `key` from the English catalog. An unknown key
// renders as the key itself; it never fails and never sets a context.
LocalizedMessage message(std::string_view key, std::vector<std::string> args = {});

// Substitutes `{n}` for every index that has an argument and leaves every
// other brace sequence as written. Arguments are inserted, never rescanned.
std::string render(std::string_view text, const std::vector<std::string>& args);

// The English catalog: key to text, built once on first use.
const std::map<std::string, std::string, std::less<>>& english();

// The English text of `key`, if the catalog has it.
std::optional<std::string_view> english_text(std::string_view key);

// The record's JSON: members key, args, fallback and, when present, context,
// in that order.
std::string write(const LocalizedMessage& message);
// The record as a generic value (members sorted, as inside an error's i18n).
nlohmann::json to_value(const LocalizedMessage& message);

}  // namespace tarno::protocol::localization
