#pragma once
// search.query: saved hosts and terminal recordings found by a piece of
// text, hosts first. The searches run on the blocking pool; the request's
// own task only checks the parameters and writes the answer.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::search {

// Params {query: text of at most 1,024 bytes without NUL, limit: 1 to 50,
// default 20}; answers {"hits": [...]} with at most `limit` hosts followed
// by at most `limit` recordings. A blank query finds nothing without
// touching the store.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> search_query(std::shared_ptr<Core> core,
                                                                                    json::Value params);

}  // namespace tarno::core::service::search
