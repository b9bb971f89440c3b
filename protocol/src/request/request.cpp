#include "tarno/protocol/request.hpp"

#include <utility>

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::protocol {

std::expected<Request, std::string> read_request(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error().message));
  return json::read<Request>(std::move(*value));
}

Response Response::success(json::Value id, json::Value result) {
  Response r;
  r.id = std::move(id);
  r.result.emplace(std::move(result));
  return r;
}

Response Response::failure(json::Value id, RpcError error) {
  Response r;
  r.id = std::move(id);
  r.error.emplace(std::move(error));
  return r;
}

void write_to(std::string& out, const Response& response) {
  out += "{\"id\":";
  json::write_to(out, response.id);
  if (response.error) {
    out += ",\"error\":";
    out += response.error->to_compact_json();
  } else {
    out += ",\"result\":";
    // Written in place: a conditional with a temporary on one side would
    // copy the whole result first.
    if (response.result)
      json::write_to(out, *response.result);
    else
      out += "null";
  }
  out += '}';
}

std::string write(const Response& response) {
  std::string out;
  out.reserve(128);
  write_to(out, response);
  return out;
}

void write_response_line(std::string& out, const Response& response) {
  out.clear();
  write_to(out, response);
  if (out.size() >= kMaxResponseJson) {
    const auto too_large =
        RpcError::localized("message_too_large", "core.response.exceeds.the.protocol.limit.read.542aa0e2");
    out.clear();
    write_to(out, Response::failure(response.id, too_large));
    if (out.size() >= kMaxResponseJson) {
      out.clear();
      write_to(out, Response::failure(nullptr, too_large));
    }
  }
  out += '\n';
}

std::string response_line(const Response& response) {
  std::string line;
  line.reserve(128);
  write_response_line(line, response);
  return line;
}

}  // namespace tarno::protocol
