// Agents' transfers, transfer batches and ZMODEM actions in process,
// against a loopback sshd. The core's gate closes these families to every
// agent, so the handlers are entered directly, with the file endpoints
// admitted under roots the test chooses; the wait and the inventory are
// called through Core::call as an agent calls them.
#include <unistd.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh_host_fixture.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace mt = core::service::mcp_transfers;
namespace transfers = core::service::transfers;
using protocol::Grant;

constexpr const char* kMissingId = "Missing field: id";

// Any other text means "not ended yet", including the empty one that finished() uses for a failed
// get.
bool final_state(const std::string& s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// Counts matches that do not overlap, as the search goes on behind each hit: "aa" occurs twice in
// "aaaa". The word must not be empty, or the position would never advance.
std::size_t count_of(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// Prepares an sshd, a trusted host, two folders inside the admitted roots and one outside, and a
// grant for that one host. transfer() and batch() run a handler to its answer with the grant
// snapshot, while call() goes through the core with the token. A transfer runs on after its start
// has answered, so finished() is what a test waits on before it reads files. Tests also read and
// write receipts in the store directly, under receipt_kind() and the hashed request ID.
class McpTransfers : public SshHostTest {
 protected:
  void SetUp() override {
    SshHostTest::SetUp();
    // At VERBOSE, OpenSSH logs a "Connection from" line for each connection, and one test counts
    // those lines. A quieter level would leave it nothing to count.
    if (!start_sshd({"LogLevel VERBOSE"})) GTEST_SKIP() << reason;
    ASSERT_TRUE(trusted_connection(host_profile()));
    for (const char* d : {"local", "remote", "elsewhere"}) fs::create_directories(dir / d);
    std::ofstream(dir / "local" / "a.txt") << "alpha";
    // Lies outside both roots, for a start that must be refused.
    std::ofstream(dir / "elsewhere" / "secret") << "s";
    roots = {(dir / "local").string(), (dir / "remote").string()};
    enable_mcp();
    agent = save_grant({{"name", "agent"}, {"hosts", {"target"}}, {"capabilities", {"sftp.read", "sftp.write"}}});
    // The callable gets its own copy of the roots, so the member has to be filled before this
    // point.
    mt::admit_file_endpoints_for_testing([roots = roots](const Grant& g) -> std::optional<Grant> {
      Grant scoped = g;
      scoped.roots = roots;
      return scoped;
    });
    resolve();
  }
  // Clears the hook, which is not part of this test's core.
  void TearDown() override { mt::admit_file_endpoints_for_testing({}); }

  void resolve() {
    auto resolved = core->grant(agent.token);
    ASSERT_TRUE(resolved && *resolved);
    grant = **resolved;
  }

  // With a request id, a receipted start's arguments.
  Json upload(const std::string& from, const std::string& to, const std::string& request_id = {}) {
    // Without a request ID the member is left out entirely, which suits batch items and the case
    // of a start that lacks one.
    Json args = {{"target", "target"},
                 {"source", (dir / "local" / from).string()},
                 {"destination", (dir / "remote" / to).string()},
                 {"direction", "upload"}};
    if (!request_id.empty()) args["request_id"] = request_id;
    return args;
  }
  // The single-transfer handler takes the full method name, so the prefix is added here; the batch
  // handler takes the bare action.
  Result transfer(const std::string& action, Json params) {
    return runtime.run_until(mt::mcp_transfer(*core, "mcp.transfer." + action, std::move(params), grant, agent.token));
  }
  Result batch(const std::string& action, Json params) {
    return runtime.run_until(mt::mcp_transfer_batch(*core, action, std::move(params), grant, agent.token));
  }
  // Waits for an end state of any kind and returns it, so callers compare with "completed"
  // themselves. On a timeout the test is marked failed and the last state seen comes back.
  std::string finished(const std::string& id) {
    std::string state;
    EXPECT_TRUE(eventually(
        [&] {
          auto got = transfer("get", {{"id", id}});
          state = got ? (*got)["state"].get<std::string>() : "";
          return final_state(state);
        },
        std::chrono::seconds(60)));
    return state;
  }
  // The batch's status once no item reports running.
  Json settled(const std::string& id) {
    Json status;
    EXPECT_TRUE(eventually(
        [&] {
          auto got = batch("get", {{"id", id}});
          if (!got) return false;
          status = *got;
          return status["running"] == 0;
        },
        std::chrono::seconds(90)))
        << status.dump();
    return status;
  }
  // Stops this helper, not the test, when the result is a success, because a success has no error
  // to read. Leaving out the message compares the code alone.
  static void expect_error(const Result& r, const std::string& code, const std::string& message = "") {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().code, code) << r.error().message;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
  std::string receipt_kind() const { return transfers::receipt_kind(agent.id); }

  std::vector<std::string> roots;
  SavedGrant agent;
  // Snapshot that the direct handler calls use, next to agent.token.
  Grant grant;
};

// Follows a receipt through its life: reserved, then naming its transfer, or removed again when
// the start is refused. Which of these a repeat finds decides its answer: the known transfer, a
// conflict, an unknown result or a fresh start.
TEST_F(McpTransfers, StartsRunOncePerRequestIdOfTheGrant) {
  Json first_args = upload("a.txt", "one.txt", "r1");
  auto first = transfer("start", first_args);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  // The same arguments built in another order.
  Json reordered = {{"direction", "upload"},
                    {"request_id", "r1"},
                    {"destination", first_args["destination"]},
                    {"source", first_args["source"]},
                    {"target", "target"}};
  auto again = transfer("start", reordered);
  ASSERT_TRUE(again) << again.error().debug();
  // The exact comparison also shows that a repeat answers the ID and the reuse mark and no
  // progress.
  EXPECT_EQ(*again, (Json{{"id", id}, {"reused", true}}));
  EXPECT_EQ(finished(id), "completed");
  EXPECT_EQ(read_file(dir / "remote" / "one.txt"), "alpha");
  // Another target or path is a conflict, also once the transfer ended.
  for (const char* member : {"target", "destination"}) {
    // Each round changes one member and keeps request ID r1. The target "other" is not among the
    // grant's hosts, yet the answer is the conflict.
    Json changed = first_args;
    changed[member] = std::string(member) == "target" ? "other" : (dir / "remote" / "x").string();
    expect_error(transfer("start", changed), "request_conflict",
                 "The request ID was used with different transfer arguments.");
  }
  // The receipt is the grant's, by the hash of its id.
  auto stored = core->store().get_text(receipt_kind(), transfers::receipt_row("r1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(transfers::read_receipt(**stored)->id, id);

  // A start the service refuses frees its request id.
  Json outside = {{"target", "target"},
                  {"source", (dir / "elsewhere" / "secret").string()},
                  {"destination", (dir / "remote" / "s").string()},
                  {"direction", "upload"},
                  {"request_id", "r2"}};
  // The second round is the real check: had the first refusal left its reservation behind, the
  // repeat would answer result_unknown, as r3 does below.
  for (int i = 0; i < 2; ++i) expect_error(transfer("start", outside), "permission_denied");
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("r2")));

  // A reservation whose outcome was never confirmed.
  Json reserved = upload("a.txt", "three.txt");
  // Writes what a start leaves before its transfer is known: the fingerprint of the arguments and
  // no ID. The fingerprint is taken before the request ID is added to them.
  ASSERT_TRUE(
      core->store().put_text(receipt_kind(), transfers::receipt_row("r3"),
                             transfers::receipt_text({transfers::receipt_fingerprint(reserved), std::nullopt})));
  reserved["request_id"] = "r3";
  // The fingerprint matches, so it is no conflict, but nobody can tell whether the transfer ran.
  // Starting again might copy twice.
  expect_error(transfer("start", reserved), "result_unknown", "This transfer request has no confirmed receipt.");

  // Without request id, or an unusable one.
  for (const Json& request_id : {Json(), Json(""), Json(std::string(129, 'r')), Json(5)}) {
    // Null stands for leaving the member out. The others are too short, one byte over the limit of
    // 128, and not a string.
    Json bad = upload("a.txt", "bad.txt");
    if (!request_id.is_null()) bad["request_id"] = request_id;
    expect_error(transfer("start", bad), "invalid_input", "Supply a transfer request ID of 1 to 128 bytes.");
  }
  Json no_target = upload("a.txt", "bad.txt");
  no_target.erase("target");
  no_target["request_id"] = "r4";
  expect_error(transfer("start", no_target), "invalid_input", "Missing field: target");
}

// A start is launched right after its reservation is stored, by the trip
// that stored it when its checks were done first, else by the start
// itself; one after another and side by side, both ways are taken. Either
// way a start is answered only once its receipt names its transfer, and a
// repeat answers that transfer.
TEST_F(McpTransfers, EveryAnsweredStartsReceiptNamesItsTransfer) {
  namespace asio = boost::asio;
  // The first sixteen starts run one after another, the other sixteen side by side.
  constexpr int kStarts = 32;
  for (int n = 0; n < kStarts; ++n) std::ofstream(dir / "local" / ("f" + std::to_string(n))) << n;
  // args(3) copies f3 to f3 under request ID s3, so a mix-up between starts shows in the IDs or
  // the contents.
  const auto args = [&](int n) {
    return upload("f" + std::to_string(n), "f" + std::to_string(n), "s" + std::to_string(n));
  };
  // Sized up front, so that concurrent starts each write their own element and the vector never
  // reallocates.
  std::vector<std::string> ids(kStarts);
  // Read as soon as the answer comes, before anything else runs.
  const auto answered = [&](int n, const Result& started) {
    // A failed ASSERT leaves this lambda only and the ID stays empty; the check for empty IDs
    // further down then stops the test.
    ASSERT_TRUE(started) << started.error().debug();
    ids[n] = (*started)["id"];
    auto stored = core->store().get_text(receipt_kind(), transfers::receipt_row("s" + std::to_string(n)));
    ASSERT_TRUE(stored && *stored) << n;
    EXPECT_EQ(transfers::read_receipt(**stored)->id, ids[n]) << n;
  };
  for (int n = 0; n < kStarts / 2; ++n) answered(n, transfer("start", args(n)));

  // Parameters, not captures: the frames outlive the loop's lambdas.
  const auto start = [](core::service::Core& c, Json a, Grant g, std::string token,
                        std::function<void(const Result&)> then) -> asio::awaitable<void> {
    // The answer is handed on in the same coroutine without another suspension, so the receipt is
    // read at the moment the start returns.
    auto started = co_await mt::mcp_transfer(c, "mcp.transfer.start", std::move(a), std::move(g), std::move(token));
    then(started);
  };
  // Each on a strand of its own, as each request of the daemon's runs.
  using Op = decltype(asio::co_spawn(runtime.executor(), std::declval<asio::awaitable<void>>(), asio::deferred));
  // Deferred operations do nothing yet; they begin when the group below is awaited.
  std::vector<Op> side_by_side;
  for (int n = kStarts / 2; n < kStarts; ++n)
    side_by_side.push_back(
        asio::co_spawn(asio::any_io_executor(asio::make_strand(runtime.executor())),
                       start(*core, args(n), grant, agent.token, [&answered, n](const Result& r) { answered(n, r); }),
                       asio::deferred));
  // The unnamed lambda lives until run_until returns, so the references its coroutine frame uses
  // stay valid throughout.
  runtime.run_until([&]() -> asio::awaitable<void> {
    // wait_for_all lets every start finish; a condition that ends earlier would cancel the rest.
    co_await asio::experimental::make_parallel_group(std::move(side_by_side))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }());

  for (int n = 0; n < kStarts; ++n) {
    ASSERT_FALSE(ids[n].empty()) << n;
    // Repeats come before any wait for the transfers, so a receipt must answer for a transfer that
    // is still under way too.
    auto again = transfer("start", args(n));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(*again, (Json{{"id", ids[n]}, {"reused", true}}));
  }
  for (int n = 0; n < kStarts; ++n) {
    EXPECT_EQ(finished(ids[n]), "completed") << n;
    // Each file holds its own number, so a start wired to another's source would show here.
    EXPECT_EQ(read_file(dir / "remote" / ("f" + std::to_string(n))), std::to_string(n));
  }
  // 64 start calls, 32 first ones and 32 repeats, made 32 transfers.
  EXPECT_EQ(core->transfers->size(), static_cast<std::size_t>(kStarts));
}

// A start that succeeded changes what its own checks would find, as its destination file now
// exists. The receipt therefore has to be consulted before those checks decide, or a repeat would
// report a conflict with its own result.
TEST_F(McpTransfers, ARepeatAnswersFromItsReceiptWhatTheChecksWouldFind) {
  Json args = upload("a.txt", "once.txt", "r1");
  auto first = transfer("start", args);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  EXPECT_EQ(finished(id), "completed");
  // A new start of the same arguments would now meet its own file.
  Json fresh = args;
  fresh["request_id"] = "r2";
  // Nothing but the request ID differs from the first start, so the conflict comes from the file
  // that the first one wrote.
  expect_error(transfer("start", fresh), "file_conflict");
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("r2")));
  auto again = transfer("start", args);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, (Json{{"id", id}, {"reused", true}}));
  // The refused start and the repeat added no transfer to the first.
  EXPECT_EQ(core->transfers->size(), 1u);
}

// Once the host's key is no longer trusted, any contact with the host is a
// new connection, which the sshd logs: a repeat of a settled start answers
// from its receipt without one, where a new request id connects and meets
// the key it no longer knows.
TEST_F(McpTransfers, ARepeatOfASettledStartContactsNoHost) {
  Json args = upload("a.txt", "settled.txt", "r1");
  auto first = transfer("start", args);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  EXPECT_EQ(finished(id), "completed");
  auto listed = admin_call("trust.list");
  // Exactly one trusted entry, so the first element below is certain to be this host's key.
  ASSERT_TRUE(listed && (*listed)["entries"].size() == 1u) << (listed ? listed->dump() : listed.error().debug());
  ASSERT_TRUE(admin_call("trust.revoke", {{"id", (*listed)["entries"][0]["id"]}}));
  const auto connections = [&] { return count_of(sshd->log(), "Connection from"); };
  // Taken after the transfer ended and the key was revoked, so a higher number later can only come
  // from the starts that follow.
  const std::size_t seen = connections();

  auto again = transfer("start", args);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, (Json{{"id", id}, {"reused", true}}));
  EXPECT_EQ(connections(), seen) << sshd->log();
  EXPECT_EQ(core->transfers->size(), 1u);

  Json fresh = upload("a.txt", "fresh.txt", "r2");
  expect_error(transfer("start", fresh), "host_key_unknown");
  // The counterpart of the check above: a start that does contact the host raises the count, so an
  // unchanged count is meaningful.
  EXPECT_GT(connections(), seen);
  // The refusal over the host key gives the request ID back.
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("r2")));
}

// Receipts without a transfer ID are kept, since dropping one would let an unclear start run
// twice; confirmed ones may make room. The test fills the kind with the first sort, then brings in
// a single receipt of the second.
TEST_F(McpTransfers, AFullReceiptKindRefusesOnlyWhenNothingIsSettled) {
  // 10,000 unconfirmed receipts: a new request id is refused, an existing
  // one still answers from its receipt.
  std::vector<std::pair<std::string, std::string>> rows;
  // A reservation with no transfer ID, and a fingerprint that matches no real arguments.
  const std::string unsettled = transfers::receipt_text({"f", std::nullopt});
  for (int i = 0; i < 10'000; ++i) rows.emplace_back(transfers::receipt_row("u" + std::to_string(i)), unsettled);
  ASSERT_TRUE(core->store().put_many_text(receipt_kind(), rows));
  Json fresh = upload("a.txt", "fresh.txt", "new");
  expect_error(transfer("start", fresh), "resource_limit",
               "This integration has reached its transfer request receipt limit.");
  // The start's checks may have run meanwhile; the transfer did not.
  EXPECT_EQ(core->transfers->size(), 0u);
  // Row u7 exists, so the limit does not apply to this request. Its fingerprint "f" differs from
  // that of these arguments, hence the conflict.
  Json old = upload("a.txt", "old.txt", "u7");
  expect_error(transfer("start", old), "request_conflict");

  // One confirmed receipt among them is given up to make room.
  ASSERT_TRUE(core->store().remove(receipt_kind(), transfers::receipt_row("u0")));
  // Removing u0 left 9,999 rows, so this start just fits and brings the kind back to 10,000.
  Json settled_args = upload("a.txt", "settled.txt", "settled");
  auto settled = transfer("start", settled_args);
  ASSERT_TRUE(settled) << settled.error().debug();
  finished((*settled)["id"]);
  // The kind is full again, but now one receipt is settled. It is given up, the new one takes its
  // place, and the count stays at 10,000.
  auto started = transfer("start", fresh);
  ASSERT_TRUE(started) << started.error().debug();
  finished((*started)["id"]);
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("settled")));
  EXPECT_EQ(*core->store().count(receipt_kind()), 10'000u);
}

// With every queue place taken, a new request id is refused without a
// receipt left behind, a known one still answers from its receipt, and a
// full receipt kind still answers its own limit; once a place is free the
// refused request id starts.
TEST_F(McpTransfers, AFullQueueRefusesNewRequestIdsAndAnswersKnownOnes) {
  Json known = upload("a.txt", "known.txt", "known");
  auto first = transfer("start", known);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  EXPECT_EQ(finished(id), "completed");

  // Takes every free place at once. The places stay taken for as long as held keeps them, which
  // imitates a full queue without running any transfers.
  auto held = core->transfer_queue->try_acquire_many(core->transfer_queue->available());
  ASSERT_TRUE(held);
  Json fresh = upload("a.txt", "fresh.txt", "fresh");
  // Asked twice, because a reservation left by the first refusal would change the second answer to
  // result_unknown.
  for (int i = 0; i < 2; ++i) expect_error(transfer("start", fresh), "resource_limit", "Active transfer queue full");
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("fresh")));
  auto again = transfer("start", known);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, (Json{{"id", id}, {"reused", true}}));

  std::vector<std::pair<std::string, std::string>> rows;
  const std::string unsettled = transfers::receipt_text({"f", std::nullopt});
  for (int i = 0; i < 10'000; ++i) rows.emplace_back(transfers::receipt_row("u" + std::to_string(i)), unsettled);
  ASSERT_TRUE(core->store().put_many_text(receipt_kind(), rows));
  // Both limits now apply, and the receipt limit is the one reported.
  expect_error(transfer("start", fresh), "resource_limit",
               "This integration has reached its transfer request receipt limit.");
  // Clears the filler rows, so that the taken queue places are the one remaining obstacle.
  for (const auto& [row, text] : rows) ASSERT_TRUE(core->store().remove(receipt_kind(), row));

  // Hands the places back. The same request ID then starts as new, without the reuse mark.
  held.reset();
  auto started = transfer("start", fresh);
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_FALSE(started->contains("reused"));
  EXPECT_EQ(finished((*started)["id"]), "completed");
  EXPECT_EQ(read_file(dir / "remote" / "fresh.txt"), "alpha");
  auto stored = core->store().get_text(receipt_kind(), transfers::receipt_row("fresh"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(transfers::read_receipt(**stored)->id, (*started)["id"].get<std::string>());
}

TEST_F(McpTransfers, GetDetailCancelResolveAndUnknownActions) {
  // A tree whose file already exists at the destination asks.
  fs::create_directories(dir / "local" / "tree");
  fs::create_directories(dir / "remote" / "tree");
  // The same name with different content on both sides is what raises the conflict, and the
  // content later tells which file was kept.
  std::ofstream(dir / "local" / "tree" / "f.txt") << "new";
  std::ofstream(dir / "remote" / "tree" / "f.txt") << "old";
  Json args = upload("tree", "tree");
  args["tree_options"] = {{"file_conflict", "ask"}};
  args["overwrite"] = true;
  args["request_id"] = "tree";
  auto started = transfer("start", args);
  ASSERT_TRUE(started) << started.error().debug();
  const std::string id = (*started)["id"];
  // Kept outside the poll because the resolve step needs the version found here.
  Json detail;
  // An ASSERT, since without a pending conflict there is no version to resolve.
  ASSERT_TRUE(eventually(
      [&] {
        auto got = transfer("detail", {{"id", id}});
        if (!got) return false;
        detail = *got;
        return !detail["pending_conflict"].is_null();
      },
      std::chrono::seconds(60)))
      << detail.dump();
  EXPECT_EQ(detail["summary"]["needs_resolution"], true);
  EXPECT_EQ(detail["pending_conflict"]["path"], "f.txt");
  EXPECT_EQ(detail["pending_conflict"]["source_kind"], "file");
  // Checks that the members are present, whatever their values, so that a reader can count on the
  // keys.
  for (const char* key : {"current_path", "error", "error_path", "cleanup_warning"}) EXPECT_TRUE(detail.contains(key));

  // The wait answers a pending conflict at once.
  auto waited = call(agent.token, "mcp.wait", {{"kind", "transfer"}, {"id", id}, {"timeout_ms", 5000}});
  ASSERT_TRUE(waited) << waited.error().debug();
  EXPECT_EQ((*waited)["needs_resolution"], true);
  EXPECT_EQ((*waited)["timed_out"], false);

  // The version ties the answer to the conflict that was read, and "skip" leaves the existing
  // destination file alone.
  auto resolved =
      transfer("resolve", {{"id", id}, {"version", detail["pending_conflict"]["version"]}, {"choice", "skip"}});
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(finished(id), "completed");
  EXPECT_EQ(read_file(dir / "remote" / "tree" / "f.txt"), "old");
  auto got = transfer("get", {{"id", id}});
  ASSERT_TRUE(got);
  // The short status points to the action that gives the full picture, and it counts the skipped
  // file.
  EXPECT_EQ((*got)["detail_action"], "transfer.detail");
  EXPECT_EQ((*got)["items_skipped"], 1);

  // A finished transfer answers the wait at once without cursor.
  const auto begun = std::chrono::steady_clock::now();
  waited = call(agent.token, "mcp.wait", {{"kind", "transfer"}, {"id", id}, {"timeout_ms", 10000}});
  ASSERT_TRUE(waited) << waited.error().debug();
  EXPECT_EQ((*waited)["state"], "completed");
  EXPECT_EQ((*waited)["timed_out"], false);
  // The wait was allowed ten seconds, so staying under five shows that it returned because the
  // transfer had ended.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));

  // Cancelling a transfer that has already ended is accepted, not an error.
  auto cancelled = transfer("cancel", {{"id", id}});
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ(*cancelled, true);
  auto late = transfer("resolve", {{"id", id}, {"version", 1}, {"choice", "skip"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The task has no pending conflict");
  // A missing ID is reported before the action is judged, as the next call shows with the same
  // unknown action.
  expect_error(transfer("nothing", {{"id", id}}), "unknown_action", "Unknown transfer action.");
  expect_error(transfer("nothing", Json::object()), "invalid_input", kMissingId);
  expect_error(transfer("get", {{"id", "gone"}}), "not_found", "The transfer is unavailable or its result expired.");

  // Another grant sees nothing of it.
  const auto other = save_grant({{"name", "other"}, {"hosts", {"target"}}, {"capabilities", {"sftp.read"}}});
  // The second grant may read on the same host, so the refusal below comes from ownership. It has
  // the same code as for an absent ID and so does not reveal that the transfer exists.
  auto other_grant = core->grant(other.token);
  ASSERT_TRUE(other_grant && *other_grant);
  expect_error(runtime.run_until(mt::mcp_transfer(*core, "mcp.transfer.get", {{"id", id}}, **other_grant, other.token)),
               "not_found");
}

// Goes through the core's call instead of the handlers, so the gate answers first. The hook that
// admits file endpoints is still set and makes no difference here.
TEST_F(McpTransfers, TheGateRefusesEveryMethodToEveryGrant) {
  const auto full =
      save_grant({{"name", "full"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  const Json plan = upload("a.txt", "gate.txt");
  Json start = plan;
  start["request_id"] = "g";
  // The IDs need not exist, because the refusal comes before any lookup. For the same reason the
  // unknown method mcp.transfer.nothing gets the same answer as the real ones.
  const std::pair<const char*, Json> calls[] = {
      {"mcp.transfer.start", start},
      {"mcp.transfer.get", {{"id", "t"}}},
      {"mcp.transfer.detail", {{"id", "t"}}},
      {"mcp.transfer.cancel", {{"id", "t"}}},
      {"mcp.transfer.resolve", {{"id", "t"}, {"version", 1}, {"choice", "skip"}}},
      {"mcp.transfer.nothing", Json::object()},
      {"mcp.transfer.batch.start", {{"request_id", "b"}, {"items", {plan}}}},
      {"mcp.transfer.batch.get", {{"id", "b"}}},
      {"mcp.transfer.batch.items", {{"id", "b"}}},
      {"mcp.transfer.batch.cancel", {{"id", "b"}}},
      {"mcp.transfer.batch.retry", {{"id", "b"}, {"index", 0}}},
      {"mcp.transfer.batch.release", {{"id", "b"}}},
      {"mcp.zmodem.list", {{"session_id", "s"}}},
      {"mcp.zmodem.get", {{"id", "z"}}},
      {"mcp.zmodem.upload", {{"id", "z"}, {"paths", {"/x"}}}},
      {"mcp.zmodem.cancel", {{"id", "z"}}},
  };
  // Sixteen methods with two tokens make 32 calls; not even full access opens the family.
  for (const auto& token : {agent.token, full.token})
    for (const auto& [method, params] : calls)
      expect_error(call(token, method, params), "permission_denied",
                   "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.");
  // The desktop is no agent: the families are refused before any handler.
  for (const auto& [method, params] : calls) {
    // Called as the desktop, without a grant's token. The code is the same, but the message is
    // left open, as the agents' one speaks of the desktop.
    auto desktop = admin_call(method, params);
    ASSERT_FALSE(desktop) << method;
    EXPECT_EQ(desktop.error().code, "permission_denied") << method;
  }
  EXPECT_EQ(core->transfers->size(), 0u);
}

TEST_F(McpTransfers, TheCoreRuleAdmitsNoFileEndpoint) {
  // Drops the hook that SetUp installed, so the handlers fall back to the core's own rule.
  mt::admit_file_endpoints_for_testing({});
  Json args = upload("a.txt", "x.txt", "plain");
  expect_error(transfer("start", args), "permission_denied");
  // The refusal leaves no reservation under the request ID.
  EXPECT_FALSE(*core->store().get_text(receipt_kind(), transfers::receipt_row("plain")));
  // No batch "x" exists, yet the answer is the missing access and not not_found, so access is
  // checked before the lookup.
  expect_error(batch("get", {{"id", "x"}}), "permission_denied",
               "Transfer batches require file read and write access.");
  // The wait reaches the same refusal.
  auto waited = call(agent.token, "mcp.wait", {{"kind", "transfer_batch"}, {"id", "x"}});
  expect_error(waited, "permission_denied", "Transfer batches require file read and write access.");
}

// Brings a shell to the point where rz waits for a sender, then checks that the ZMODEM actions
// reveal nothing of it: lists are empty, and no ID, whether invented, the session's or a known
// transfer's, is found.
TEST_F(McpTransfers, ZmodemShowsNothingWhileRzWaits) {
  if (::access("/usr/bin/rz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps installs it)";
  const auto terminal = save_grant({{"name", "terminal"}, {"hosts", {"target"}}, {"capabilities", {"terminal"}}});
  auto resolved = core->grant(terminal.token);
  ASSERT_TRUE(resolved && *resolved);
  // A copy, kept for the direct handler calls below; the fixture's own grant belongs to another
  // agent.
  const Grant owner = **resolved;
  auto opened = call(terminal.token, "session.open", {{"target", "target"}, {"kind", "ssh"}, {"mode", "shell"}});
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string session = (*opened)["session"]["id"];
  // The carriage return acts as the Enter key. The folder is changed first, so that rz would
  // receive into the test's directory.
  const std::string line = "cd '" + (dir / "remote").string() + "' && rz\r";
  ASSERT_TRUE(call(terminal.token, "session.input",
                   {{"id", session}, {"generation", 0}, {"data", text::base64::encode(std::string_view(line))}}));
  std::string seen;
  std::uint64_t cursor = 0;
  // Output arrives in pieces, so each read is appended and the cursor moved on; the word may be
  // split across two reads. Seeing it means that rz has started and is waiting.
  ASSERT_TRUE(eventually(
      [&] {
        auto read = call(terminal.token, "session.read", {{"id", session}, {"cursor", cursor}});
        if (!read) return false;
        seen += (*read)["text"].get<std::string>();
        cursor = (*read)["cursor"].get<std::uint64_t>();
        return seen.find("ZMODEM") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << seen;
  auto zmodem = [&](const std::string& action, Json params) {
    return runtime.run_until(mt::mcp_zmodem(*core, action, std::move(params), owner));
  };
  // Without an offset, at 0, past the end and negative: the answer is the same empty page, with no
  // error for an odd offset.
  for (const Json& offset : {Json(), Json(0), Json(5), Json(-1)}) {
    Json params = {{"session_id", session}};
    if (!offset.is_null()) params["offset"] = offset;
    auto listed = zmodem("list", params);
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(*listed, (Json{{"items", Json::array()}, {"next_offset", nullptr}}));
  }
  // Any transfer id, the terminal's own ZMODEM transfers included.
  std::vector<std::string> ids = {"z1", session};
  // Adds whatever transfers the core holds at this point, so the check is not limited to made-up
  // IDs.
  for (const auto& t : core->transfers->all()) ids.push_back(t->info->snapshot().id);
  // "anything" is no known action, but the transfer is looked up first, so it too gets not_found.
  // The paths are there for upload; the other actions get them as well.
  for (const char* action : {"get", "cancel", "upload", "anything"}) {
    for (const auto& id : ids)
      expect_error(zmodem(action, {{"id", id}, {"paths", {(dir / "local" / "a.txt").string()}}}), "not_found",
                   "The ZMODEM transfer is unavailable.");
    expect_error(zmodem(action, Json::object()), "invalid_input", kMissingId);
  }
  // The list works on a session, so it asks for a different field than the other actions.
  expect_error(zmodem("list", Json::object()), "invalid_input", "Missing field: session_id");
  // The wait on the kind reads the same refusal.
  auto waited = call(terminal.token, "mcp.wait", {{"kind", "zmodem_transfer"}, {"id", "z1"}});
  expect_error(waited, "not_found", "The ZMODEM transfer is unavailable.");
  (void)call(terminal.token, "session.close", {{"id", session}});
}

}  // namespace
}  // namespace tarno::testing
