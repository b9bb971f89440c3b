#pragma once
// The argument records of the transfer, transfer batch and ZMODEM actions.
// Like every record they check member names and JSON types only; request
// id lengths, plan counts and whether a transfer, batch or session exists
// belong to the core methods. TransferSubmit is a TransferStart with its
// request_id beside the members, and has a reader and schema of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/protocol/transfer_start.hpp"

namespace tarno::mcp::catalog::arguments {

struct TransferResolution {
  std::string id;
  std::uint64_t version = 0;
  std::string choice;
  std::optional<std::string> name;
  std::optional<std::string> apply_scope;
  friend constexpr auto json_record(json::tag<TransferResolution>) {
    return json::record<TransferResolution>(
        "TransferResolution", json::field("id", &TransferResolution::id),
        json::field("version", &TransferResolution::version), json::field("choice", &TransferResolution::choice),
        json::field("name", &TransferResolution::name), json::field("apply_scope", &TransferResolution::apply_scope));
  }
};

struct ZmodemList {
  std::string session_id;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<ZmodemList>) {
    return json::record<ZmodemList>("ZmodemList", json::field("session_id", &ZmodemList::session_id),
                                    json::field("offset", &ZmodemList::offset));
  }
};

struct ZmodemUpload {
  std::string id;
  std::vector<std::string> paths;
  friend constexpr auto json_record(json::tag<ZmodemUpload>) {
    return json::record<ZmodemUpload>("ZmodemUpload", json::field("id", &ZmodemUpload::id),
                                      json::field("paths", &ZmodemUpload::paths));
  }
};

struct BatchStart {
  std::string request_id;
  std::vector<protocol::TransferStart> items;
  friend constexpr auto json_record(json::tag<BatchStart>) {
    return json::record<BatchStart>("BatchStart", json::field("request_id", &BatchStart::request_id),
                                    json::field("items", &BatchStart::items));
  }
};

struct BatchItems {
  std::string id;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<BatchItems>) {
    return json::record<BatchItems>("BatchItems", json::field("id", &BatchItems::id),
                                    json::field("offset", &BatchItems::offset));
  }
};

struct BatchRetry {
  std::string id;
  std::uint64_t index = 0;
  friend constexpr auto json_record(json::tag<BatchRetry>) {
    return json::record<BatchRetry>("BatchRetry", json::field("id", &BatchRetry::id),
                                    json::field("index", &BatchRetry::index).as<json::usize>());
  }
};

struct TransferSubmit {
  std::string request_id;
  protocol::TransferStart start;
};

// The object's request_id (a string, reported first when missing), then
// the TransferStart members among the rest; other members are let through.
std::expected<TransferSubmit, std::string> read_transfer_submit(const json::Value& arguments);

}  // namespace tarno::mcp::catalog::arguments

namespace tarno::mcp::catalog {

// transfer.start: TransferSubmit's schema, which allows other members, and
// its gate, which forwards the arguments unchanged.
json::Value transfer_submit_schema();
Validated transfer_submit(json::Value arguments);

}  // namespace tarno::mcp::catalog
