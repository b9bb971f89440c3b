#pragma once
// The two records of the control socket: a Request line from the desktop
// and the Response line that answers it.
//
// A request line is strict JSON (tarno/json/parse.hpp): one object, no key
// twice at any depth, at most 128 levels of nesting, nothing after it but
// whitespace (the line feed that ends the line included). Members other
// than the four below are ignored.
//
// A response is {"id":…,"result":…} or {"id":…,"error":{"code",…}}, in that
// member order; generic values (id, result) keep their keys sorted.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {

struct Request {
  json::Value id;      // any value, null included; echoed unchanged
  std::string method;  // dotted name, or "stream.attach"
  std::string token;   // the admin token; empty when absent
  json::Value params;  // null when absent

  friend constexpr auto json_record(json::tag<Request>) {
    return json::record<Request>("Request", json::field("id", &Request::id), json::field("method", &Request::method),
                                 json::field("token", &Request::token).or_default(),
                                 json::field("params", &Request::params).or_default())
        .ignore_unknown()
        .without_array_form();
  }
};

// Reads one request line; the error is the reader's text, for logs only.
std::expected<Request, std::string> read_request(std::string_view line);

struct Response {
  json::Value id;
  std::optional<json::Value> result;  // exactly one of result, error and result_text is set
  std::optional<RpcError> error;
  std::string result_text;  // a result given as its compact JSON text, written as it is

  static Response success(json::Value id, json::Value result);
  static Response success_text(json::Value id, std::string result_text);
  static Response failure(json::Value id, RpcError error);
};

// The compact JSON text of the response, without a line feed.
std::string write(const Response& response);
void write_to(std::string& out, const Response& response);

// A response line must stay below this many bytes of JSON (the line feed
// then makes at most 8 MiB).
inline constexpr std::size_t kMaxResponseJson = 8'388'608;

// The response's text, line feed appended. A text of kMaxResponseJson bytes
// or more is replaced by a message_too_large error with the same id; when
// the id alone is that large, the replacement carries a null id instead so
// that no line ever exceeds the limit.
std::string response_line(const Response& response);
// The same into `out`, which is emptied first; a buffer kept from one reply
// to the next saves its allocation.
void write_response_line(std::string& out, const Response& response);
// The line of Response::success_text(id, result_text), without a copy of
// the text first.
void write_text_response_line(std::string& out, const json::Value& id, std::string_view result_text);

}  // namespace tarno::protocol
