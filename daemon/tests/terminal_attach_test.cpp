// The output stream of a control connection at the end of a session: the
// last output comes before the end frame even when the session pushes it
// and ends while the stream is between its look at the state and its read.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "tarno/core/terminal/session.hpp"
#include "tarno/daemon/control.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace control = tarno::daemon::control;
namespace kernel = tarno::kernel;
namespace terminal = tarno::core::terminal;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using tarno::protocol::RpcError;

const std::string kAdmin = "admin-token";

tarno::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class OneSession final : public control::Service {
 public:
  explicit OneSession(std::shared_ptr<terminal::Session> session) : session_(std::move(session)) {}
  kernel::CancellationToken stop_token() const override { return stop; }
  bool admin_token_matches(std::string_view token) const override { return token == kAdmin; }
  asio::awaitable<void> record_desktop_denial(std::string, std::string) override { co_return; }
  void count_unrecorded_refusal() override {}
  asio::awaitable<tarno::protocol::Response> dispatch(tarno::protocol::Request request) override {
    co_return tarno::protocol::Response::failure(std::move(request.id), RpcError("method_not_found", "none"));
  }
  std::expected<std::shared_ptr<terminal::Session>, RpcError> authorize_stream(std::string_view,
                                                                               std::string_view) override {
    return session_;
  }
  void count_line(std::size_t, std::size_t) override {}

  kernel::CancellationToken stop;

 private:
  std::shared_ptr<terminal::Session> session_;
};

asio::awaitable<void> accept_one(tarno::daemon::UnixAcceptor& acceptor, uid_t owner,
                                 std::shared_ptr<OneSession> service) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto connection = control::connection(std::move(socket), owner, service, std::make_shared<control::Limits>());
  co_await std::move(connection);
}

TEST(TerminalAttach, TheLastOutputComesBeforeTheEnd) {
  kernel::Runtime runtime{{.workers = 2}};
  tarno::testing::TempDir dir;
  auto created =
      terminal::Session::create(runtime.executor(), "local", "t", tarno::protocol::SessionKind::terminal, "local");
  auto service = std::make_shared<OneSession>(created.session);
  auto bound = tarno::daemon::bind_private_socket(asio::make_strand(runtime.executor()), dir / "tarnod.sock");
  ASSERT_TRUE(bound) << bound.error().message();
  auto serve = accept_one(bound->acceptor, bound->owner, service);
  asio::co_spawn(bound->acceptor.get_executor(), std::move(serve), asio::detached);

  auto client = tarno::testing::ControlClient::connect(dir / "tarnod.sock");
  ASSERT_TRUE(client);
  {
    // The stream's first read stops at the session's state, held here; a
    // stream that read the output first has found nothing by then. The
    // session prints its last bytes and ends before the state is let go.
    auto state = created.session->info.lock();
    ASSERT_TRUE(client->send_request(1, "stream.attach", json{{"id", created.session->id()}}, &kAdmin));
    std::this_thread::sleep_for(300ms);
    created.session->push_serial(bytes("LAST"));
    state->state = tarno::protocol::SessionState::exited;
    state->exit_code = 0;
  }
  created.session->finish(0);
  auto first = client->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->payload, "LAST");
  EXPECT_EQ(first->cursor, 4u);
  auto end = client->read_frame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, 3);
  EXPECT_EQ(end->cursor, 4u);
  EXPECT_EQ(json::parse(end->payload)["state"], "exited");
  EXPECT_TRUE(client->wait_closed());
  service->stop.cancel();
}

}  // namespace
