// logs.*: log sessions (open, read, close, reconnect), the source check, the
// catalog and parser preview, and the five catalog edits, which run on the
// database pool. Also the reader task's view of the core.

#include "logs/android/logcat.hpp"
#include "logs/reader/reader.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::logs {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::logs::log_error;
using core::logs::SharedSession;
using core::logs::Source;
using protocol::RpcError;

bool is_android(std::string_view target) { return target.size() > 4 && target.starts_with("adb:"); }

// The Logcat follow on the device the Android area gives for the target.
asio::awaitable<void> follow_logcat(std::weak_ptr<Core> weak, SharedSession session, Source source) {
  const std::string target = source.target;
  core::logs::logcat::Connect connect =
      [weak, target]() -> asio::awaitable<std::expected<std::shared_ptr<core::logs::logcat::Device>, RpcError>> {
    auto core = weak.lock();
    if (!core) co_return std::unexpected(log_error("log_session_closed", "log.error.session_closed"));
    co_return android_log_device(*core, target);
  };
  auto following = core::logs::logcat::follow(std::move(connect), std::move(session), std::move(source));
  co_await std::move(following);
}

// The reader's view of the daemon, holding the core weakly.
class CoreEnvironment final : public core::logs::reader::Environment {
 public:
  explicit CoreEnvironment(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  bool alive() const override {
    auto core = core_.lock();
    return core && !core->stopping();
  }

  asio::awaitable<std::expected<Source, RpcError>> source(std::string id) override {
    auto core = core_.lock();
    if (!core) co_return std::unexpected(log_error("log_session_closed", "log.error.session_closed"));
    // A stale catalog re-reads the store, which must not happen on a worker.
    auto reading = blocking::run([logs = core->logs, id = std::move(id)] { return logs->source(id); });
    auto found = co_await std::move(reading);
    if (!found) co_return std::unexpected(failure(found.error()));
    co_return std::move(*found);
  }

  asio::awaitable<std::expected<Files, RpcError>> files(std::string host) override {
    auto core = core_.lock();
    if (!core) co_return std::unexpected(log_error("log_session_closed", "log.error.session_closed"));
    auto connecting = connections::connection(*core, std::move(host), std::nullopt);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto opening = sftp::files(*connection);
    auto view = co_await std::move(opening);
    if (!view) co_return std::unexpected(core::logs::reader::transport());
    co_return Files{std::shared_ptr<void>(*connection), std::move(*view)};
  }

  asio::awaitable<void> logcat(SharedSession session, Source source) override {
    auto following = follow_logcat(core_, std::move(session), std::move(source));
    co_await std::move(following);
  }

 private:
  std::weak_ptr<Core> core_;
};

bool flag(const json::Value& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> optional_string(const json::Value& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
std::expected<T, RpcError> input(const json::Value& value) {
  auto read = json::read<T>(value);
  if (!read) return std::unexpected(log_error("invalid_input", "log.error.input"));
  return std::move(*read);
}

std::expected<std::optional<core::logs::DisplayMode>, RpcError> display_input(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("display");
  if (it == params.end() || it->is_null()) return std::nullopt;
  auto read = input<core::logs::DisplayMode>(*it);
  if (!read) return std::unexpected(std::move(read.error()));
  return *read;
}

const json::Value& member(const json::Value& params, const char* key) {
  static const json::Value null;
  if (!params.is_object()) return null;
  auto it = params.find(key);
  return it == params.end() ? null : *it;
}

// For an SSH host, the connection errors that need the user; any other
// failure shows later as the session's state.
bool needs_user(std::string_view code) {
  return code == "host_key_unknown" || code == "host_key_changed" || code == "authentication_required" ||
         code == "authentication_challenge";
}

asio::awaitable<Result> open(Core& core, json::Value params) {
  auto source_id = string(params, "source_id");
  if (!source_id) co_return std::unexpected(std::move(source_id.error()));
  const std::string id(*source_id);
  std::string window = "main";
  if (params.is_object())
    if (auto it = params.find("window_id"); it != params.end() && it->is_string()) window = it->get<std::string>();
  if (window.empty() || window.size() > 128) co_return std::unexpected(log_error("invalid_input", "log.error.window"));
  const bool history = flag(params, "history");
  const bool tab = flag(params, "workspace_tab");
  auto password = optional_string(params, "password");

  auto shared = core.shared_from_this();
  if (tab) {
    auto finding = blocking::run(
        [shared, window, id, history] { return workspaces::active_workspace_log(*shared, window, id, history); });
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(failure(found.error()));
    if (*found) co_return (*found)->summary();
  } else if (auto active = core.logs->active(id, window, history)) {
    co_return active->summary();
  }
  auto loading = blocking::run([shared, id] { return shared->logs->source(id); });
  auto source = co_await std::move(loading);
  if (!source) co_return std::unexpected(failure(source.error()));

  if (is_android(source->target)) {
    if (auto client = android_client(core, source->target); !client) co_return std::unexpected(client.error());
  } else if (source->target != "local") {
    auto connecting = connections::connection(core, source->target, password);
    auto connection = co_await std::move(connecting);
    if (!connection && needs_user(connection.error().code)) co_return std::unexpected(std::move(connection.error()));
  }

  auto adding = blocking::run(
      [shared, window, source = *source, history, tab]() -> std::expected<std::pair<SharedSession, bool>, RpcError> {
        if (tab) return workspaces::attach_workspace_log(*shared, window, source, history);
        return shared->logs->add_session(source.id, window, history, shared->cancel());
      });
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(failure(added.error()));
  auto& [session, created] = *added;
  if (created) start_reader(core, session, *source);
  co_return session->summary();
}

asio::awaitable<Result> read(Core& core, json::Value params) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto session = core.logs->session(*id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto options = input<core::logs::ReadOptions>(params);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto waiting = core.logs->wait(*session, *options);
  co_await std::move(waiting);
  if ((*session)->cancel.is_cancelled())
    co_return std::unexpected(log_error("log_session_closed", "log.error.session_closed"));
  auto reading = blocking::run(
      [logs = core.logs, session = *session, options = *options] { return logs->read(*session, options); });
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(failure(answer.error()));
  co_return std::move(*answer);
}

asio::awaitable<Result> close(Core& core, json::Value params) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto closing = blocking::run([shared = core.shared_from_this(), id = std::string(*id)] {
    return workspaces::close_workspace_log(*shared, id);
  });
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(failure(closed.error()));
  co_return true;
}

asio::awaitable<Result> reconnect(Core& core, json::Value params) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto session = core.logs->session(*id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto loading =
      blocking::run([logs = core.logs, source_id = (*session)->source_id] { return logs->source(source_id); });
  auto source = co_await std::move(loading);
  if (!source) co_return std::unexpected(failure(source.error()));
  if (is_android(source->target)) {
    if (auto client = android_client(core, source->target); !client) co_return std::unexpected(client.error());
  } else if (source->target != "local") {
    auto connecting = connections::connection(core, source->target, optional_string(params, "password"));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
  }
  // Kept for the reader's next wait when it is in a cycle now.
  (*session)->wake.notify_one();
  co_return true;
}

asio::awaitable<Result> check(Core& core, json::Value params) {
  auto source = input<Source>(params);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (auto valid = source->validate_path(); !valid) co_return std::unexpected(std::move(valid.error()));
  std::expected<core::logs::reader::Sample, RpcError> sample = std::unexpected(core::logs::reader::transport());
  if (source->target == "local") {
    auto sampling = blocking::run([path = source->path] { return core::logs::reader::local_sample(path); });
    auto got = co_await std::move(sampling);
    sample = got ? std::expected<core::logs::reader::Sample, RpcError>(std::move(*got))
                 : std::unexpected(failure(got.error()));
  } else {
    CoreEnvironment environment(core.weak_from_this());
    auto checking = core::logs::reader::check(environment, source->target, source->path);
    auto limited = kernel::with_timeout(8s, std::move(checking));
    auto got = co_await std::move(limited);
    if (got) sample = std::move(*got);
  }
  if (!sample) co_return std::unexpected(std::move(sample.error()));
  json::Value reply = json::Value::object();
  reply["name"] = source->name;
  reply["path"] = source->path;
  reply["size"] = sample->size;
  reply["suggested"] = core::logs::reader::suggest(sample->bytes);
  co_return reply;
}

asio::awaitable<Result> preview(Core& core, json::Value params) {
  auto parser = input<core::logs::Parser>(member(params, "parser"));
  if (!parser) co_return std::unexpected(std::move(parser.error()));
  auto running = blocking::run(
      [logs = core.logs, parser = std::move(*parser), sample = optional_string(params, "sample"),
       id = optional_string(params, "id")] { return logs->preview(parser, sample.value_or(std::string()), id); });
  auto answer = co_await std::move(running);
  if (!answer) co_return std::unexpected(failure(answer.error()));
  co_return std::move(*answer);
}

}  // namespace

void start_reader(Core& core, SharedSession session, Source source) {
  auto environment = std::make_shared<CoreEnvironment>(core.weak_from_this());
  core.tasks().spawn(core::logs::reader::run(std::move(environment), std::move(session), std::move(source)));
}

asio::awaitable<Result> logs_command(Core& core, std::string method, json::Value params) {
  if (method == "logs.open") co_return co_await open(core, std::move(params));
  if (method == "logs.read") co_return co_await read(core, std::move(params));
  if (method == "logs.close") co_return co_await close(core, std::move(params));
  if (method == "logs.reconnect") co_return co_await reconnect(core, std::move(params));
  if (method == "logs.check") co_return co_await check(core, std::move(params));
  if (method == "logs.catalog") {
    auto reading = blocking::run([logs = core.logs] { return logs->catalog(); });
    auto answer = co_await std::move(reading);
    if (!answer) co_return std::unexpected(failure(answer.error()));
    co_return std::move(*answer);
  }
  if (method == "logs.parser.preview") co_return co_await preview(core, std::move(params));
  auto editing = blocking::database([shared = core.shared_from_this(), method = std::move(method),
                                     params = std::move(params)] { return configure_logs(*shared, method, params); });
  auto answer = co_await std::move(editing);
  if (!answer) co_return std::unexpected(failure(answer.error()));
  co_return std::move(*answer);
}

Result configure_logs(Core& core, std::string_view method, const json::Value& params) {
  auto& logs = *core.logs;
  if (method == "logs.source.save") {
    auto source = input<Source>(member(params, "source"));
    if (!source) return std::unexpected(std::move(source.error()));
    if (source->target != "local") {
      auto host = core.store().get<protocol::HostProfile>("hosts", source->target);
      if (!host) return std::unexpected(failure(host.error()));
      if (!*host) return std::unexpected(log_error("invalid_input", "log.error.host"));
    }
    auto saved = logs.save_source_checked(core.store(), std::move(*source), std::nullopt);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json::to_value(*saved);
  }
  if (method == "logs.source.configure") {
    auto display = display_input(params);
    if (!display) return std::unexpected(std::move(display.error()));
    auto id = string(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto updated = logs.configure_source(core.store(), *id, optional_string(params, "parser"), *display);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return json::to_value(*updated);
  }
  if (method == "logs.source.delete") {
    auto id = string(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto deleted = workspaces::delete_workspace_log_source_checked(core, *id, std::nullopt); !deleted)
      return std::unexpected(std::move(deleted.error()));
    return true;
  }
  if (method == "logs.parser.save") {
    auto parser = input<core::logs::Parser>(member(params, "parser"));
    if (!parser) return std::unexpected(std::move(parser.error()));
    return logs.save_parser(core.store(), std::move(*parser), optional_string(params, "source_id"),
                            flag(params, "update_shared"));
  }
  if (method == "logs.parser.delete") {
    auto id = string(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto deleted = logs.delete_parser(core.store(), *id); !deleted)
      return std::unexpected(std::move(deleted.error()));
    return true;
  }
  return std::unexpected(
      RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", {std::string(method)}));
}

}  // namespace tarno::core::service::logs

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result> logs_method(Call call) {
  auto running = logs::logs_command(*call.core, std::move(call.method), std::move(call.params));
  co_return co_await std::move(running);
}

Result unknown_method(const Call& call, const json::Value&) {
  return std::unexpected(
      protocol::RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", {call.method}));
}

// The five edits wake the cloud; saves and deletes publish a configuration
// change, also when an agent's desktop action wraps them.
constexpr Method kMethods[] = {
    async_method<logs_method>("logs.open", Access::admin),
    async_method<logs_method>("logs.read", Access::admin),
    async_method<logs_method>("logs.close", Access::admin),
    async_method<logs_method>("logs.reconnect", Access::admin),
    async_method<logs_method>("logs.check", Access::admin),
    async_method<logs_method>("logs.catalog", Access::admin),
    async_method<logs_method>("logs.parser.preview", Access::admin),
    async_method<logs_method>("logs.source.save", Access::admin)
        .wakes()
        .publishes(events::ResourceKind::configuration, true),
    async_method<logs_method>("logs.source.configure", Access::admin).wakes(),
    async_method<logs_method>("logs.source.delete", Access::admin)
        .wakes()
        .publishes(events::ResourceKind::configuration, true),
    async_method<logs_method>("logs.parser.save", Access::admin)
        .wakes()
        .publishes(events::ResourceKind::configuration, true),
    async_method<logs_method>("logs.parser.delete", Access::admin)
        .wakes()
        .publishes(events::ResourceKind::configuration, true),
    prefix_method<unknown_method>("logs.", Access::admin, Runs::worker),
};

}  // namespace

std::span<const Method> logs_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
