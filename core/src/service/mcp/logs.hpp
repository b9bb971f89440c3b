#pragma once
// mcp.logs.*: what the other agent families read of a log source.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/logs/records.hpp"

namespace tarno::core::service::mcp_logs {

// The SHA-256 of the source's compact JSON, which logs.source.update and
// logs.source.delete expect back.
std::string source_revision(const core::logs::Source& source);
// The source's JSON with its `revision`.
json::Value source_details(const core::logs::Source& source);

boost::asio::awaitable<dispatch::Result> mcp_logs(dispatch::Call call);

}  // namespace tarno::core::service::mcp_logs
