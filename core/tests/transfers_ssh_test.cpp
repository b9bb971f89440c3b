// Transfers in the core against a loopback sshd: the start under an
// agent's grant (both paths confined to the grant's roots, the owner and
// the roots kept), the check of a live transfer against the grant as it is
// now, the receipts that make a start with a request id happen once, and a
// clean-up that hangs on a server gone silent.
#include <cstdlib>
#include <thread>

#include "ssh_host_fixture.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace transfers = core::service::transfers;
using protocol::Grant;
using protocol::RpcError;

constexpr const char* kToken = "agent-token-0123456789";
constexpr const char* kOutside = "The transfer paths are outside the current grant.";
// One text serves an unknown id, a desktop transfer and another grant's transfer, so the answer
// does not tell an agent which of them it hit.
constexpr const char* kUnavailable = "The transfer is unavailable or its result expired.";
constexpr const char* kNotAuthorized = "This access configuration is not authorized for the target host or capability";

// The token hash is the same for every grant made here, so two grants with different ids differ in
// identity but not in token. Tests of ownership rely on that.
Grant grant_with(std::vector<std::string> roots, std::string id = "grant-1") {
  Grant g;
  g.id = std::move(id);
  g.name = "agent";
  g.token_hash = core::permissions::hash_token(kToken);
  g.hosts = {"target"};
  g.capabilities = {"sftp.read", "sftp.write"};
  g.roots = std::move(roots);
  return g;
}

// The empty first member is the slot that the refusal test fills through scope.grant. Left empty,
// the start goes on to the checks of the paths.
transfers::AgentScope scope_of(Grant grant) { return {std::nullopt, kToken, std::move(grant)}; }

// The states a transfer does not leave again; finished() polls until one of them is reached, so
// success has to be checked by the caller.
bool final_state(const std::string& state) { return state == "completed" || state == "failed" || state == "cancelled"; }

// One trusted host named "target" and three directories: "local" and "remote" lie under the roots
// of the grant, "elsewhere" lies outside them and stands for everything an agent must not reach.
class TransfersSsh : public SshHostTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the steps after it already use the directory and the core.
    SshHostTest::SetUp();
    if (!start_sshd({"LogLevel ERROR"})) GTEST_SKIP() << reason;
    // This also leaves a connection to the host in the pool, which the test with the missing proxy
    // depends on.
    ASSERT_TRUE(trusted_connection(host_profile()));
    for (const char* d : {"local", "remote", "elsewhere"}) fs::create_directories(dir / d);
    std::ofstream(dir / "local" / "a.txt") << "alpha";
    std::ofstream(dir / "elsewhere" / "secret") << "s";
    // The first root is a link on purpose: its text differs from the directory it leads to, so a
    // test can tell a root kept as written from a path that was resolved.
    fs::create_directory_symlink(dir / "local", dir / "local-link");
    roots = {(dir / "local-link").string(), (dir / "remote").string()};
  }

  // Builds the parameters only. The host is always "target", and overwrite is off unless a test
  // asks for it.
  Json upload(const fs::path& from, const fs::path& to, bool overwrite = false) {
    return {{"target", "target"},
            {"source", from.string()},
            {"destination", to.string()},
            {"direction", "upload"},
            {"overwrite", overwrite}};
  }
  // A scope makes this an agent's start; std::nullopt makes it the desktop's, which has no grant
  // to be confined to. The call returns once the start is answered, not when the data has been
  // copied.
  Result start(std::optional<transfers::AgentScope> scope, Json params) {
    return runtime.run_until(
        transfers::transfer_scoped(*core, "transfers.start", "target", std::move(scope), std::move(params)));
  }
  // Waits up to 60 seconds for a final state. It uses EXPECT with an explicit return because the
  // ASSERT macros cannot be used in a function that returns a value.
  transfers::TransferInfo finished(const std::string& id) {
    const auto transfer = core->transfers->find(id);
    EXPECT_TRUE(transfer);
    if (!transfer) return {};
    EXPECT_TRUE(eventually([&] { return final_state(transfer->info->snapshot().state); }, std::chrono::seconds(60)));
    return transfer->info->snapshot();
  }

  std::vector<std::string> roots;
};

// The source goes through the link and the destination holds a "." step. The record must show both
// resolved, while its roots stay exactly as the grant lists them.
TEST_F(TransfersSsh, AScopedStartConfinesBothPathsAndKeepsItsOwner) {
  auto started =
      start(scope_of(grant_with(roots)), upload(dir / "local-link" / "a.txt", dir / "remote" / "." / "b.txt"));
  ASSERT_TRUE(started) << started.error().debug();
  const std::string id = started->value("id", "");
  const auto transfer = core->transfers->find(id);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->owner, "grant-1");
  // The roots as the grant stores them; the paths as the checks resolved them.
  EXPECT_EQ(transfer->roots, std::make_pair(roots[0], roots[1]));
  const auto info = finished(id);
  EXPECT_EQ(info.state, "completed") << info.error.value_or("");
  EXPECT_EQ(info.source, fs::canonical(dir / "local" / "a.txt").string());
  // The parent is resolved and the name appended, so remote/./b.txt is expected as the real path
  // of remote followed by b.txt.
  EXPECT_EQ(info.destination, (fs::canonical(dir / "remote") / "b.txt").string());
  EXPECT_EQ(read_file(dir / "remote" / "b.txt"), "alpha");

  // The desktop's start keeps neither an owner nor roots.
  auto desktop = start(std::nullopt, upload(dir / "local" / "a.txt", dir / "remote" / "c.txt"));
  ASSERT_TRUE(desktop) << desktop.error().debug();
  const auto plain = core->transfers->find(desktop->value("id", ""));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->owner);
  EXPECT_FALSE(plain->roots);
  // Waits for the copy to end, so that it is not still running when the fixture is taken down.
  finished(desktop->value("id", ""));
}

TEST_F(TransfersSsh, AScopedStartOutsideTheGrantLeavesNothing) {
  // The name lies under an allowed root, but the link leads to a file outside. Its case sets
  // overwrite, so an existing destination cannot be the reason for the refusal.
  fs::create_symlink(dir / "elsewhere" / "secret", dir / "remote" / "escape");
  Grant full = grant_with(roots);
  // Even full access on top of the listed sftp capabilities does not help: the first case must
  // still be refused, and with the capability message.
  full.full_access = true;
  const struct {
    std::string name;
    std::optional<Grant> capabilities;
    Json params;
    std::string message;  // empty: only the code is compared
  } cases[] = {
      // No grant holds the file capabilities, whatever it lists.
      {"capabilities", full, upload(dir / "local" / "a.txt", dir / "remote" / "x"), kNotAuthorized},
      {"source outside", std::nullopt, upload(dir / "elsewhere" / "secret", dir / "remote" / "x"), ""},
      {"destination outside", std::nullopt, upload(dir / "local" / "a.txt", dir / "elsewhere" / "x"), ""},
      {"destination climbs out", std::nullopt, upload(dir / "local" / "a.txt", dir / "remote" / ".." / "x"), ""},
      // A link at the destination's name leads out of the roots.
      {"destination link", std::nullopt, upload(dir / "local" / "a.txt", dir / "remote" / "escape", true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused start must not leave a record either, so the number of transfers is compared
    // before and after.
    const std::size_t before = core->transfers->size();
    transfers::AgentScope scope = scope_of(grant_with(roots));
    // Only the first case puts a grant here. The others leave it empty, so their refusal comes
    // from the paths.
    scope.grant = c.capabilities;
    auto refused = start(scope, c.params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "permission_denied") << refused.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(core->transfers->size(), before);
  }
  // A refusal alone would not show that nothing was written: the linked file must keep its text
  // and no new file may exist outside the roots.
  EXPECT_EQ(read_file(dir / "elsewhere" / "secret"), "s");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x"));
}

// The host's record now names a proxy that is gone, while its connection is
// still pooled: the contexts' answer comes before the paths' and the
// connection's, whether the paths are within the grant or not.
TEST_F(TransfersSsh, AScopedStartAnswersTheContextsFirst) {
  auto host = host_profile();
  host.proxy_id = "missing-proxy";
  // Storing under the same id replaces the host record that SetUp connected with; the open
  // connection is not touched.
  ASSERT_TRUE(core->store().put("hosts", host.id, host));
  // Three of the four cases have a second reason to fail, a path outside the roots or a missing
  // source. Each must still answer proxy_not_found, which shows that the contexts are looked at
  // before the paths.
  const struct {
    std::string name;
    Json params;
  } cases[] = {
      {"within", upload(dir / "local" / "a.txt", dir / "remote" / "x")},
      {"source outside", upload(dir / "elsewhere" / "secret", dir / "remote" / "x")},
      {"destination outside", upload(dir / "local" / "a.txt", dir / "elsewhere" / "x")},
      {"source missing", upload(dir / "local" / "none", dir / "remote" / "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = start(scope_of(grant_with(roots)), c.params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "proxy_not_found") << refused.error().debug();
    EXPECT_EQ(core->transfers->size(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir / "remote" / "x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x"));
}

// The transfer has already completed when these calls are made. Its record still answers, and
// access is decided by the grant passed with each call, not by the one it was started with.
TEST_F(TransfersSsh, CancelAndResolveFollowTheCurrentGrant) {
  auto started = start(scope_of(grant_with(roots)), upload(dir / "local" / "a.txt", dir / "remote" / "d.txt"));
  ASSERT_TRUE(started) << started.error().debug();
  const std::string id = started->value("id", "");
  finished(id);
  // Sends one method through the agent's entry point. The grant is given anew each time, so a test
  // can change it between calls.
  auto act = [&](std::string method, Grant grant, Json params) {
    return runtime.run_until(transfers::agent_transfer(*core, std::move(method), scope_of(std::move(grant)), params));
  };
  const Json by_id = {{"id", id}};
  // The roots and the token are the same and only the grant id differs, which is enough to make
  // the transfer appear not to exist.
  auto other = act("transfers.cancel", grant_with(roots, "grant-2"), by_id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "not_found");
  EXPECT_EQ(other.error().message, kUnavailable);
  // The grant lost the destination's root since.
  auto narrowed = act("transfers.cancel", grant_with({roots[0]}), by_id);
  ASSERT_FALSE(narrowed);
  EXPECT_EQ(narrowed.error().message, kOutside);
  // Cancelling a finished transfer succeeds without effect: the answer is true, and the last line
  // of the test finds the state still "completed".
  auto cancelled = act("transfers.cancel", grant_with(roots), by_id);
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ(*cancelled, true);
  // The access check passes here, so the refusal comes from the transfer itself, which never met a
  // conflict.
  auto resolved = act("transfers.resolve", grant_with(roots), {{"id", id}, {"version", 1}, {"choice", "skip"}});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "The task has no pending conflict");
  // Starting is not among the methods this entry point serves, so even a valid grant and id get
  // unknown_action.
  auto unknown = act("transfers.start", grant_with(roots), by_id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_action");
  EXPECT_EQ(core->transfers->find(id)->info->snapshot().state, "completed");
}

TEST_F(TransfersSsh, AStartWithARequestIdHappensOnce) {
  // Sends the whole start, request id included, the way an agent repeats it after losing an
  // answer.
  auto once = [&](Grant grant, Json arguments) {
    return runtime.run_until(transfers::start_once(*core, scope_of(std::move(grant)), std::move(arguments)));
  };
  Json arguments = upload(dir / "local" / "a.txt", dir / "remote" / "e.txt");
  arguments["request_id"] = "r1";
  auto first = once(grant_with(roots), arguments);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = first->value("id", "");
  // The first answer holds only the id. The repeat adds "reused", which is how a caller can tell
  // that no second transfer was started.
  EXPECT_EQ(first->size(), 1u);
  finished(id);
  auto again = once(grant_with(roots), arguments);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, (Json{{"id", id}, {"reused", true}}));
  EXPECT_EQ(core->transfers->size(), 1u);

  // The receipt is looked up by the grant id for the kind and the request id for the row, which is
  // why the same request id under another grant does not collide.
  const std::string kind = transfers::receipt_kind("grant-1");
  auto stored = core->store().get_text(kind, transfers::receipt_row("r1"));
  ASSERT_TRUE(stored && *stored);
  auto receipt = transfers::read_receipt(**stored);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->id, id);
  EXPECT_EQ(receipt->fingerprint, transfers::receipt_fingerprint(arguments));

  // The request id is unchanged but the arguments are not, so the fingerprint no longer matches
  // the stored one. The answer is a conflict, not the earlier transfer's id.
  Json changed = arguments;
  changed["overwrite"] = true;
  auto conflict = once(grant_with(roots), changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "request_conflict");
  // Receipts are the grant's, not the token's: another grant with the same
  // token and request id starts a transfer of its own.
  Json second = arguments;
  // A destination of its own keeps the file copied by the first grant from getting in the way.
  second["destination"] = (dir / "remote" / "e2.txt").string();
  auto foreign = once(grant_with(roots, "grant-2"), second);
  ASSERT_TRUE(foreign) << foreign.error().debug();
  EXPECT_NE(foreign->value("id", ""), id);
  finished(foreign->value("id", ""));

  // A start that fails keeps no receipt: the same request runs again.
  Json outside = upload(dir / "elsewhere" / "secret", dir / "remote" / "f.txt");
  outside["request_id"] = "r2";
  // The second round is the real check: had the first failure stored a receipt, the repeat would
  // not be refused for the path again.
  for (int i = 0; i < 2; ++i) {
    auto refused = once(grant_with(roots), outside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "permission_denied");
  }
  EXPECT_FALSE(*core->store().get_text(kind, transfers::receipt_row("r2")));

  // The null entry stands for leaving the member out; the others are an empty id, one of 129 bytes
  // and one that is not a string. All get the same message, although the arguments otherwise match
  // a transfer already made.
  for (const Json& request_id : {Json(), Json(""), Json(std::string(129, 'r')), Json(5)}) {
    Json bad = arguments;
    if (request_id.is_null())
      bad.erase("request_id");
    else
      bad["request_id"] = request_id;
    auto refused = once(grant_with(roots), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Supply a transfer request ID of 1 to 128 bytes.");
  }
  Json longest = arguments;
  // Exactly 128 bytes is still accepted, the upper end of the range that the message names. The
  // new destination keeps e.txt out of the way.
  longest["request_id"] = std::string(128, 'r');
  longest["destination"] = (dir / "remote" / "g.txt").string();
  auto accepted = once(grant_with(roots), longest);
  ASSERT_TRUE(accepted) << accepted.error().debug();
  finished(accepted->value("id", ""));
}

TEST_F(TransfersSsh, ACleanupThatHangsIsGivenUpAfterTwoSeconds) {
  // Large enough to be still in flight when the server goes silent.
  const std::string big(128 << 20, 'h');
  std::ofstream(dir / "local" / "big.bin", std::ios::binary) << big;
  constexpr const char* kTimedOut = "Cleanup timed out. Ownership records are kept for a later retry.";
  // Cancelled, or failed by the silent server itself: either way the
  // clean-up's warning stands beside the outcome.
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    const std::string name = cancel ? "cancelled.bin" : "failed.bin";
    auto started = start(std::nullopt, upload(dir / "local" / "big.bin", dir / "remote" / name));
    ASSERT_TRUE(started) << started.error().debug();
    const std::string id = started->value("id", "");
    const auto transfer = core->transfers->find(id);
    // Waiting for more than 1 MiB makes sure that data is flowing and a partial file can exist, so
    // there is something to clean up when the server stops answering.
    ASSERT_TRUE(eventually([&] { return transfer->info->snapshot().bytes > (1u << 20); }, std::chrono::seconds(60)));
    sshd->freeze(true);
    const auto frozen = std::chrono::steady_clock::now();
    // In the other round nothing is called: the transfer has to notice by itself that the server
    // no longer answers, which must bring it to the clean-up within 30 seconds.
    if (cancel) {
      ASSERT_TRUE(admin_call("transfers.cancel", {{"id", id}}));
    }
    EXPECT_TRUE(
        eventually([&] { return transfer->info->snapshot().progress.phase == "cleanup"; }, std::chrono::seconds(30)));
    // Taken when polling first sees the clean-up, so slightly after it began. That is why the
    // lower bound below is 1.5 seconds and not the full two.
    const auto cleaning = std::chrono::steady_clock::now();
    const auto info = finished(id);
    const auto ended = std::chrono::steady_clock::now();
    // Thawed before the results are checked: an ASSERT below may leave the test, and the next
    // round needs a server that answers.
    sshd->freeze(false);
    EXPECT_EQ(info.state, cancel ? "cancelled" : "failed");
    // The phase must move on from "cleanup" to the final state, although the clean-up itself never
    // finished.
    EXPECT_EQ(info.progress.phase, info.state);
    EXPECT_TRUE(info.error);
    EXPECT_EQ(info.progress.cleanup_warning, kTimedOut);
    ASSERT_TRUE(info.progress.cleanup_message);
    EXPECT_EQ(info.progress.cleanup_message->key, "core.cleanup.timed.out.ownership.records.are.71668ba7");
    // The timeout of the clean-up does not replace the error code of the outcome; it is reported
    // only through the warning and its message.
    EXPECT_EQ(info.progress.error_code, cancel ? "cancelled" : "transfer_failed");
    EXPECT_GE(ended - cleaning, std::chrono::milliseconds(1'500));
    // Measured from the freeze, this bounds everything together: noticing the silence, the
    // clean-up and the final state.
    EXPECT_LT(ended - frozen, std::chrono::seconds(60));
    // The staging name is left for a later recovery, which the record keeps.
    EXPECT_FALSE(fs::exists(dir / "remote" / name));
  }
}

// ---- Without a peer ----

class TransferAccess : public CoreTest {
 protected:
  // A live transfer as admission would have left it.
  std::string insert(std::optional<std::string> owner, std::string direction, std::string target, std::string source,
                     std::string destination, std::optional<std::pair<std::string, std::string>> roots = {}) {
    // The record is marked completed and has no task behind it, so nothing runs or changes while
    // the access checks look at it. Ids are t1, t2 and so on, in order of insertion.
    transfers::TransferInfo info;
    info.id = "t" + std::to_string(++count);
    info.direction = std::move(direction);
    info.target = std::move(target);
    info.source = std::move(source);
    info.destination = std::move(destination);
    info.state = "completed";
    auto transfer = std::make_shared<transfers::Transfer>();
    transfer->owner = std::move(owner);
    // Empty unless a test passes a pair. The pair holds the root of the source first and that of
    // the destination second.
    transfer->roots = std::move(roots);
    transfer->info = std::make_shared<transfers::LiveInfo>(info);
    core->transfers->insert(info.id, transfer);
    return info.id;
  }
  int count = 0;
};

TEST_F(TransferAccess, ALiveTransferIsCheckedAgainstTheGrantAsItIsNow) {
  const fs::path home = dir / "home";
  fs::create_directories(home / "docs");
  const char* saved_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned. Afterwards saved_home
  // only tells whether HOME was set at all.
  const std::string previous = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  // Resolved because the temporary directory may itself lie behind a link, while a "~/docs" root
  // on the local side has to match the real path.
  const std::string docs = fs::canonical(home / "docs").string();

  // The direction decides which end is the local disk: the source of an upload, the destination of
  // a download. The same two paths are therefore inserted both ways, to see a tilde root accepted
  // on one side and refused on the other.
  const std::string desktop = insert(std::nullopt, "upload", "target", docs + "/f", "/srv/f");
  const std::string upload = insert("grant-1", "upload", "target", docs + "/f", "/srv/f");
  const std::string download = insert("grant-1", "download", "target", docs + "/f", "/srv/f");
  const std::string source_out = insert("grant-1", "upload", "target", "/etc/f", "/srv/f");
  const std::string device =
      insert("grant-1", "download", "adb:serial", "/storage/emulated/0/f", "/srv/f", std::pair{"/sdcard", "/srv"});
  const std::string copy = insert("grant-1", "copy", "target", "/srv/a", "/srv/b");

  // The device transfer recorded the root /sdcard, but its path begins with /storage. It is
  // allowed while the grant still lists /sdcard, or when the path itself lies under a listed root
  // such as /storage. With /storage/other neither holds, so it is refused.
  const struct {
    std::string name, id;
    std::vector<std::string> roots;
    bool with_capabilities;
    std::string message;  // empty: allowed
  } cases[] = {
      {"desktop transfer", desktop, {"~/docs", "/srv"}, false, kUnavailable},
      {"unknown id", "none", {"~/docs", "/srv"}, false, kUnavailable},
      {"another grant", upload, {"~/docs", "/srv"}, false, kUnavailable},
      {"capabilities count", upload, {"~/docs", "/srv"}, true, kNotAuthorized},
      {"tilde root on the disk", upload, {"~/docs", "/srv"}, false, ""},
      // A remote side compares the root as written, tilde and all.
      {"tilde root on a host", download, {"~/docs", "/srv"}, false, kOutside},
      {"source side first", source_out, {"/srv"}, false, kOutside},
      {"recorded device root", device, {"/sdcard", "/srv"}, false, ""},
      {"device root withdrawn", device, {"/storage/other", "/srv"}, false, kOutside},
      {"device path under a root", device, {"/storage", "/srv"}, false, ""},
      {"copy without a source endpoint", copy, {"/srv"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the id changes for that one case, so its refusal cannot come from the roots.
    Grant scope = grant_with(c.roots, c.name == "another grant" ? "grant-2" : "grant-1");
    std::optional<Grant> capabilities;
    if (c.with_capabilities) {
      // The same grant with full access added: were the capabilities taken from it, this case
      // would pass, as the same transfer and roots do without it.
      capabilities = scope;
      capabilities->full_access = true;
    }
    auto got = transfers::authorized_transfer(*core, c.id, capabilities, scope, kToken);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(got->id, c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
      // A transfer that is hidden answers not_found, while one that belongs to the grant but may
      // not be used answers permission_denied.
      EXPECT_EQ(got.error().code, c.message == kUnavailable ? "not_found" : "permission_denied");
    }
  }
  // HOME belongs to the whole process, so it is put back for later tests. A variable that was not
  // set is removed again, which differs from setting it to an empty string.
  if (saved_home)
    setenv("HOME", previous.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(TransferAccess, SummariesShowWhatAnAgentActsOn) {
  transfers::TransferInfo info;
  info.id = "t";
  info.state = "running";
  info.bytes = 10;
  // A total is set but not marked as known, so the summary must give null for total_bytes instead
  // of 99. Once total_known is true the same 99 appears.
  info.total = 99;
  info.progress.phase = "scan";
  Json summary = transfers::transfer_summary(info);
  EXPECT_EQ(summary, (Json{{"id", "t"},
                           {"state", "running"},
                           {"bytes", 10},
                           {"total_bytes", nullptr},
                           {"phase", "scan"},
                           {"items_completed", 0},
                           {"items_failed", 0},
                           {"items_skipped", 0},
                           {"partial_written", false},
                           {"needs_resolution", false},
                           {"error_code", nullptr},
                           {"detail_action", "transfer.detail"}}));
  info.progress.total_known = true;
  // A pending conflict is what turns needs_resolution on; the summary shows only that flag, not
  // the conflict's details.
  info.progress.pending_conflict = core::transfer_control::TransferConflict{3, "/x", "file", "directory"};
  info.progress.error_code = "file_conflict";
  summary = transfers::transfer_summary(info);
  EXPECT_EQ(summary["total_bytes"], 99);
  EXPECT_EQ(summary["needs_resolution"], true);
  EXPECT_EQ(summary["error_code"], "file_conflict");
}

TEST_F(TransferAccess, ReceiptsReadBackAsWritten) {
  // A receipt without a transfer id writes an explicit null, so both members are there in either
  // form.
  EXPECT_EQ(transfers::receipt_text({"f", std::nullopt}), R"({"fingerprint":"f","id":null})");
  EXPECT_EQ(transfers::receipt_text({"f", "x"}), R"({"fingerprint":"f","id":"x"})");
  // The id may be null or absent and unknown members are ignored, but the fingerprint must be
  // present and a string. An array is read by position, fingerprint first and id second; a bare
  // string is refused.
  const struct {
    std::string text;
    std::optional<std::string> id;  // read with fingerprint "f"
    bool readable;
  } cases[] = {
      {R"({"fingerprint":"f"})", std::nullopt, true},
      {R"({"id":null,"fingerprint":"f","other":1})", std::nullopt, true},
      {R"(["f","x"])", "x", true},
      {R"({"id":"x"})", std::nullopt, false},
      {R"({"fingerprint":3})", std::nullopt, false},
      {R"("f")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = transfers::read_receipt(c.text);
    ASSERT_EQ(read.has_value(), c.readable);
    if (!read) continue;
    EXPECT_EQ(read->fingerprint, "f");
    EXPECT_EQ(read->id, c.id);
  }
  // Members sorted, request_id left out.
  EXPECT_EQ(transfers::receipt_fingerprint({{"b", 1}, {"request_id", "r"}, {"a", 2}}),
            core::permissions::hash_token(R"({"a":2,"b":1})"));
  // Both keys hold hashes, so neither the grant id nor the agent's request id appears in the store
  // as plain text.
  EXPECT_EQ(transfers::receipt_kind("grant-1"), "mcp_transfer:" + core::permissions::hash_token("grant-1"));
  EXPECT_EQ(transfers::receipt_row("r1"), core::permissions::hash_token("r1"));
}

}  // namespace
}  // namespace tarno::testing
