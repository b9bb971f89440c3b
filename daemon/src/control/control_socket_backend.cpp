#include "control_socket_backend.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::daemon::control {

namespace asio = boost::asio;
using core::service::Core;
using protocol::Request;
using protocol::Response;
using protocol::RpcError;

namespace {

class ControlSocketBackend final : public Service {
 public:
  explicit ControlSocketBackend(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  kernel::CancellationToken stop_token() const override { return core_->cancel(); }

  bool admin_token_matches(std::string_view token) const override { return core_->admin_token_matches(token); }

  asio::awaitable<void> record_desktop_denial(std::string token, std::string method) override {
    auto record = core_->record_desktop_denial(std::move(token), std::move(method));
    co_await std::move(record);
  }

  void count_unrecorded_refusal() override {
    core_->metrics.unrecorded_refusals.fetch_add(1, std::memory_order_relaxed);
  }

  asio::awaitable<Response> dispatch(Request request) override {
    auto dispatched = dispatch(std::move(request), nullptr, 0);
    co_return co_await std::move(dispatched);
  }

  asio::awaitable<Response> dispatch(Request request, std::shared_ptr<EarlyReply> early,
                                     std::uint64_t number) override {
    // Answers given as text and refusals go out from where the answer is
    // made, the blocking thread included; a value would have to be copied
    // there first, and is written by the connection.
    struct Answer {
      Core::Result result;
      bool text = false;
    };
    auto answer = std::make_shared<Answer>();
    auto sink = [answer, id = early ? request.id : json::Value(), early = std::move(early), number](
                    Core::Result&& result, bool text) {
      if (early) {
        if (!result)
          early->send(number, Response::failure(id, result.error()));
        else if (text && result->is_string())
          early->send_text(number, id, result->get_ref<const std::string&>());
      }
      *answer = Answer{std::move(result), text};
    };
    // The answer is only written out, so large ones may come as their text.
    auto call = core_->call(std::move(request.token), std::move(request.method), std::move(request.params),
                            std::move(sink), true);
    co_await std::move(call);
    auto& result = answer->result;
    if (!result) co_return Response::failure(std::move(request.id), std::move(result.error()));
    if (answer->text && result->is_string())
      co_return Response::success_text(std::move(request.id), std::move(result->get_ref<std::string&>()));
    co_return Response::success(std::move(request.id), std::move(*result));
  }

  std::expected<std::shared_ptr<core::terminal::Session>, RpcError> authorize_stream(
      std::string_view token, std::string_view session_id) override {
    return core::service::sessions::authorize_stream(*core_, token, session_id);
  }

  void count_line(std::size_t request_bytes, std::size_t reply_bytes) override {
    core_->metrics.ipc_request_bytes.fetch_add(request_bytes, std::memory_order_relaxed);
    core_->metrics.ipc_response_bytes.fetch_add(reply_bytes, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Service> control_socket_backend(std::shared_ptr<Core> core) {
  return std::make_shared<ControlSocketBackend>(std::move(core));
}

}  // namespace tarno::daemon::control
