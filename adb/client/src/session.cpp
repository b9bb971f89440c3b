// The router task of a direct session: the event loop over controls,
// commands and device packets (in that fixed priority), the handlers of
// commands and controls, and the end of the session.
#include "keldaron/client/incoming.hpp"
#include "router.hpp"

#include "tarno/kernel/posted_stop.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace keldaron::client::session {

namespace asio = boost::asio;
using protocol::AdbCommand;
using protocol::AdbPacket;

namespace {

Bytes le32_bytes(std::uint32_t v) {
  return Bytes(
      std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

using ReadOutcome = std::expected<AdbPacket, transport::AdbTransportError>;

asio::awaitable<std::optional<ReadOutcome>> read_wrapped(transport::AdbTransport& transport) {
  co_return co_await transport.read_packet();
}

// The next device packet, read while the queues (the control queue only
// while its end is held) are watched by hooks: nothing when one of them may
// have a value, to be taken in the loop's order. A read stopped that way has
// taken nothing, and a packet it read all the same is handed on. A packet
// costs one spawned read and no task waiting on each queue.
asio::awaitable<std::optional<ReadOutcome>> next_packet(tarno::kernel::Receiver<SessionControl>* control,
                                                        tarno::kernel::Receiver<SessionCommand>& commands,
                                                        transport::AdbTransport& transport) {
  auto stop = std::make_shared<tarno::kernel::PostedStop>(co_await asio::this_coro::executor);
  tarno::kernel::StopHook on_control(*stop);
  tarno::kernel::StopHook on_command(*stop);
  if (control && !control->attach_ready_hook(on_control)) co_return std::nullopt;
  if (!commands.attach_ready_hook(on_command)) co_return std::nullopt;
  auto outcome = co_await stop->run(read_wrapped(transport));
  on_control.detach();
  on_command.detach();
  auto& [error, packet] = outcome;
  if (!stop->stopped()) {
    if (error) std::rethrow_exception(error);
    co_return std::move(packet);
  }
  // Stopped: only a packet read all the same counts; a failure then is the
  // stop's own.
  if (!error && packet && packet->has_value()) co_return std::move(packet);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

struct Task {
  Router router;
  tarno::kernel::Receiver<SessionCommand> commands;
  tarno::kernel::Receiver<SessionControl> control;
  tarno::kernel::Watch<SessionStatus> status{SessionStatus{}};
  std::optional<SessionCommand> held_command;

  Task(std::unique_ptr<transport::AdbTransport> t, SessionConfig c, std::shared_ptr<IncomingRouter> incoming,
       tarno::kernel::Receiver<SessionCommand> cmd, tarno::kernel::Receiver<SessionControl> ctl)
      : router(std::move(t), c, std::move(incoming)), commands(std::move(cmd)), control(std::move(ctl)) {}

  // A verdict and, for a control, whether the loop ends without a reason.
  struct Outcome {
    Step reason;
    bool end = false;
  };

  asio::awaitable<Outcome> handle_command(SessionCommand command);
  asio::awaitable<Outcome> handle_control(SessionControl control);
  asio::awaitable<Step> handle_open(OpenCommand& open);
  asio::awaitable<Step> handle_write(WriteCommand& write);
  asio::awaitable<Step> acknowledge_inbound(AcknowledgeCommand& ack);
  asio::awaitable<Outcome> close_stream(std::optional<Reply<StreamResult>> reply, std::uint32_t local,
                                        std::uint32_t remote);
  asio::awaitable<Step> close_abandoned_session();
  asio::awaitable<Step> run_connected_session();
  void finish_streams(const Step& reason);
  asio::awaitable<void> finish_session(const Step& reason);
};

asio::awaitable<Step> Task::handle_open(OpenCommand& open) {
  auto& st = router.state;
  auto local = st.allocate_local_id();
  if (!local) {
    answer(open.reply, OpenResult(std::unexpected(AdbClientError{AdbClientError::LocalIdExhausted{}})));
    co_return std::nullopt;
  }
  const auto& config = router.config;
  auto packet =
      AdbPacket::make(AdbCommand::Open, *local, config.delayed_ack ? config.delayed_ack_window : 0, open.service);
  if (!packet) {
    answer(open.reply, OpenResult(std::unexpected(AdbClientError{AdbClientError::Protocol{packet.error()}})));
    co_return std::nullopt;
  }
  auto [inbound_tx, inbound_rx] = tarno::kernel::unbounded_channel<Bytes>();
  StreamEntry entry{.pending_open = std::move(open.reply),
                    .pending_write = std::nullopt,
                    .remote_id = std::nullopt,
                    .inbound = std::move(inbound_tx),
                    .status = std::make_shared<tarno::kernel::Watch<StreamStatus>>(StreamStatus::open()),
                    .flow = OutboundFlow::make(0),
                    .inbound_receiver = std::move(inbound_rx),
                    .window = config.delayed_ack_window};
  st.streams.emplace(*local, std::move(entry));
  co_return co_await router.write(*packet);
}

asio::awaitable<Step> Task::handle_write(WriteCommand& write) {
  const auto& config = router.config;
  if (write.payload.size() > config.max_payload) {
    answer(write.reply, StreamResult(std::unexpected(AdbStreamError{
                            AdbStreamError::PayloadTooLarge{config.max_payload, write.payload.size()}})));
    co_return std::nullopt;
  }
  auto it = router.state.streams.find(write.local_id);
  if (it == router.state.streams.end()) {
    answer(write.reply, StreamResult(std::unexpected(AdbStreamError::stream_closed())));
    co_return std::nullopt;
  }
  auto& entry = it->second;
  if (!entry.remote_id || *entry.remote_id != write.remote_id) {
    answer(write.reply, StreamResult(std::unexpected(AdbStreamError::remote_closed())));
    co_return std::nullopt;
  }
  if (!config.delayed_ack && entry.pending_write) {
    answer(write.reply, StreamResult(std::unexpected(
                            AdbStreamError::session_closed("stream write flow-control state is inconsistent"))));
    co_return std::nullopt;
  }
  auto packet = AdbPacket::make(AdbCommand::Write, write.local_id, write.remote_id, std::move(write.payload));
  if (!packet) {
    answer(write.reply, StreamResult(std::unexpected(AdbStreamError::session_closed(packet.error().message()))));
    co_return std::nullopt;
  }
  // The write may end the session; the writer then finds its reply dropped.
  if (auto end = co_await router.write(*packet)) co_return end;
  if (config.delayed_ack) {
    answer(write.reply, StreamResult{});
  } else if (auto again = router.state.streams.find(write.local_id); again != router.state.streams.end()) {
    again->second.pending_write = std::move(write.reply);
  }
  co_return std::nullopt;
}

asio::awaitable<Step> Task::acknowledge_inbound(AcknowledgeCommand& ack) {
  const bool delayed = router.config.delayed_ack;
  auto& st = router.state;
  auto eligible = [&](std::optional<std::uint32_t> remote, std::uint64_t packets, std::uint64_t bytes) {
    return remote == ack.remote_id && packets > 0 && (!delayed || bytes >= ack.count);
  };
  auto live = st.streams.find(ack.local_id);
  bool ok = live != st.streams.end() &&
            eligible(live->second.remote_id, live->second.unacked_packets, live->second.unacked_bytes);
  auto closed = st.closed_inbound_acks.find(ack.local_id);
  if (!ok)
    ok = closed != st.closed_inbound_acks.end() &&
         eligible(closed->second.remote_id, closed->second.unacked_packets, closed->second.unacked_bytes);
  if (!ok) {
    answer(ack.reply, StreamResult(std::unexpected(AdbStreamError::stream_closed())));
    co_return std::nullopt;
  }
  auto packet =
      AdbPacket::make(AdbCommand::Okay, ack.local_id, ack.remote_id, delayed ? le32_bytes(ack.count) : Bytes{});
  Step end = packet ? co_await router.write(*packet) : Step(packet.error().message());
  if (end) {
    answer(ack.reply, StreamResult(std::unexpected(AdbStreamError::session_closed(*end))));
    co_return end;
  }
  auto settle = [&](std::uint64_t& packets, std::uint64_t& bytes) {
    if (packets > 0) --packets;
    if (delayed) bytes = bytes >= ack.count ? bytes - ack.count : 0;
  };
  if (auto l = st.streams.find(ack.local_id); l != st.streams.end())
    settle(l->second.unacked_packets, l->second.unacked_bytes);
  if (auto c = st.closed_inbound_acks.find(ack.local_id); c != st.closed_inbound_acks.end()) {
    settle(c->second.unacked_packets, c->second.unacked_bytes);
    if (c->second.unacked_packets == 0) st.closed_inbound_acks.erase(c);
  }
  answer(ack.reply, StreamResult{});
  co_return std::nullopt;
}

asio::awaitable<Task::Outcome> Task::handle_command(SessionCommand command) {
  Outcome out;
  if (auto* open = std::get_if<OpenCommand>(&command))
    out.reason = co_await handle_open(*open);
  else if (auto* write = std::get_if<WriteCommand>(&command))
    out.reason = co_await handle_write(*write);
  else
    out.reason = co_await acknowledge_inbound(std::get<AcknowledgeCommand>(command));
  // A writer whose WRTE failed finds its reply dropped and reports from its
  // stream's status, so the reply goes only after the end is published.
  if (out.reason) held_command.emplace(std::move(command));
  co_return out;
}

asio::awaitable<Task::Outcome> Task::close_stream(std::optional<Reply<StreamResult>> reply, std::uint32_t local,
                                                  std::uint32_t remote) {
  auto entry = router.state.remove_stream(local, StreamStatus::closed());
  if (entry) {
    if (entry->pending_open)
      answer(*entry->pending_open, OpenResult(std::unexpected(AdbClientError{AdbClientError::StreamRejected{local}})));
    if (entry->pending_write)
      answer(*entry->pending_write, StreamResult(std::unexpected(AdbStreamError::stream_closed())));
    if (entry->remote_id && *entry->remote_id == remote) {
      if (auto end = co_await router.write_empty(AdbCommand::Close, local, remote)) {
        if (reply) answer(*reply, StreamResult(std::unexpected(AdbStreamError::session_closed(*end))));
        co_return Outcome{end};
      }
    }
  } else {
    router.state.closed_inbound_acks.erase(local);
  }
  if (reply) answer(*reply, StreamResult{});
  co_return Outcome{};
}

asio::awaitable<Task::Outcome> Task::handle_control(SessionControl message) {
  if (auto* dropped = std::get_if<StreamDroppedControl>(&message))
    co_return co_await close_stream(std::nullopt, dropped->local_id, dropped->remote_id);
  if (auto* close = std::get_if<CloseStreamControl>(&message))
    co_return co_await close_stream(std::move(close->reply), close->local_id, close->remote_id);
  auto& session = std::get<CloseSessionControl>(message);
  auto closed = co_await router.transport->close();
  if (!closed) {
    auto text = closed.error().message();
    answer(session.reply, SessionResult(std::unexpected(AdbClientError{AdbClientError::Transport{closed.error()}})));
    co_return Outcome{text, true};
  }
  answer(session.reply, SessionResult{});
  co_return Outcome{std::nullopt, true};
}

asio::awaitable<Step> Task::close_abandoned_session() {
  auto closed = co_await router.transport->close();
  if (!closed) co_return closed.error().message();
  co_return std::nullopt;
}

asio::awaitable<Step> Task::run_connected_session() {
  bool control_live = true;
  for (;;) {
    // Fixed priority: what is already queued is taken in order before any
    // wait, controls first.
    if (control_live) {
      auto c = control.try_recv();
      if (c) {
        auto out = co_await handle_control(std::move(*c));
        if (out.reason || out.end) co_return out.reason;
        continue;
      }
      if (c.error() == tarno::kernel::TryRecvError::disconnected) control_live = false;
    }
    auto m = commands.try_recv();
    if (m) {
      auto out = co_await handle_command(std::move(*m));
      if (out.reason) co_return out.reason;
      continue;
    }
    if (m.error() == tarno::kernel::TryRecvError::disconnected) co_return co_await close_abandoned_session();

    // What the queues get meanwhile stops the read, and is taken above.
    auto packet = co_await next_packet(control_live ? &control : nullptr, commands, *router.transport);
    if (!packet) continue;
    auto reason = co_await router.handle_packet(std::move(*packet));
    if (reason) co_return reason;
  }
}

void Task::finish_streams(const Step& reason) {
  const std::string text = reason ? *reason : "session closed locally";
  auto streams = std::move(router.state.streams);
  router.state.streams.clear();
  for (auto& [id, entry] : streams) {
    const auto status = StreamStatus::session_closed(text);
    entry.status->send(status);
    entry.flow->close(status);
    if (entry.pending_open)
      answer(*entry.pending_open, OpenResult(std::unexpected(AdbClientError::session_closed(text))));
    if (entry.pending_write)
      answer(*entry.pending_write, StreamResult(std::unexpected(AdbStreamError::session_closed(text))));
  }
}

asio::awaitable<void> Task::finish_session(const Step& reason) {
  status.send(reason ? SessionStatus{SessionStatus::Kind::Failed, *reason}
                     : SessionStatus{SessionStatus::Kind::ClosedLocally, {}});
  if (reason) (void)co_await router.transport->close();
}

asio::awaitable<void> run_session(std::shared_ptr<Task> task) {
  Step reason;
  try {
    reason = co_await task->run_connected_session();
  } catch (const std::exception& e) {
    reason = std::string("session task failed: ") + e.what();
  }
  std::map<std::string, detail::IncomingQueue, std::less<>> services;
  {
    auto& registry = *task->router.state.incoming->services;
    std::lock_guard lk(registry.mutex);
    services.swap(registry.services);
  }
  services.clear();
  task->finish_streams(reason);
  co_await task->finish_session(reason);
}

}  // namespace

SessionHandle spawn_session(asio::any_io_executor executor, std::unique_ptr<transport::AdbTransport> transport,
                            SessionConfig config) {
  auto [command_tx, command_rx] = tarno::kernel::channel<SessionCommand>(kCommandQueueCapacity);
  auto [control_tx, control_rx] = tarno::kernel::unbounded_channel<SessionControl>();
  auto registry = std::make_shared<IncomingRegistry>();
  auto incoming =
      std::make_shared<IncomingRouter>(IncomingRouter{registry, command_tx.downgrade(), control_tx.downgrade()});
  auto task = std::make_shared<Task>(std::move(transport), config, std::move(incoming), std::move(command_rx),
                                     std::move(control_rx));
  auto status = task->status.subscribe();
  asio::co_spawn(asio::make_strand(executor), run_session(task), asio::detached);
  return SessionHandle{std::move(command_tx), std::move(control_tx), std::move(status), std::move(registry),
                       config.delayed_ack};
}

}  // namespace keldaron::client::session
