// Agents' transfer batches in process against a loopback sshd: plans,
// pages, reported states, retries, release, caps, the submission's stop and
// resume (also across a restart), the wait and the inventory. The core's
// gate closes the family, so the handler is entered directly with the file
// endpoints admitted under the test's roots.
#include "ssh_host_fixture.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace mt = core::service::mcp_transfers;
namespace transfers = core::service::transfers;
using core::permissions::hash_token;
using protocol::Grant;

// Fixture that walks a batch from start to its end state against a real sshd. SetUp prepares the
// files, a trusted host, a grant and the roots hook. batch() then enters the handler with that
// grant and blocks for its answer, and started() and settled() build on it. A start may answer
// while items are still pending, so files and final states are read after settled(). The member
// grant is a snapshot tied to agent, which is why a test that swaps the agent or reopens the core
// calls resolve() again.
class McpTransferBatches : public SshHostTest {
 protected:
  void SetUp() override {
    SshHostTest::SetUp();
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so nothing below may
    // be needed by TearDown.
    if (!start_sshd({"LogLevel ERROR"})) GTEST_SKIP() << reason;
    ASSERT_TRUE(trusted_connection(host_profile()));
    for (const char* d : {"local", "remote", "elsewhere"}) fs::create_directories(dir / d);
    // File fN holds "file N". The sixteen files f0 to f15 match the largest batch, so a full batch
    // has a distinct source for every item.
    for (int i = 0; i < 16; ++i) std::ofstream(dir / "local" / ("f" + std::to_string(i))) << "file " << i;
    std::ofstream(dir / "elsewhere" / "secret") << "s";
    enable_mcp();
    agent = save_grant({{"name", "agent"}, {"hosts", {"target"}}, {"capabilities", {"sftp.read", "sftp.write"}}});
    // The roots are an init-capture, so the callable owns its strings and does not point into the
    // fixture.
    mt::admit_file_endpoints_for_testing(
        [roots = std::vector<std::string>{(dir / "local").string(), (dir / "remote").string()}](
            const Grant& g) -> std::optional<Grant> {
          // The change goes into a copy: the saved grant names no roots, and the handler works
          // with these two for the file endpoints.
          Grant scoped = g;
          scoped.roots = roots;
          return scoped;
        });
    resolve();
  }
  // The hook is set through a free function, not on this test's core, so it is put back to empty
  // here rather than left to outlive the test.
  void TearDown() override { mt::admit_file_endpoints_for_testing({}); }

  // The outer check covers a failed lookup, the inner one a lookup that found no grant. The result
  // goes into a member because gtest's ASSERT macros need a function that returns void.
  void resolve() {
    auto resolved = core->grant(agent.token);
    ASSERT_TRUE(resolved && *resolved);
    grant = **resolved;
  }

  // Builds one item's arguments without a request ID, since the batch makes its own for each item.
  // For example plan("f0", "r0") copies local/f0 to remote/r0.
  Json plan(const std::string& from, const std::string& to, const fs::path& base = {}) {
    return {{"target", "target"},
            {"source", ((base.empty() ? dir / "local" : base) / from).string()},
            {"destination", (dir / "remote" / to).string()},
            {"direction", "upload"}};
  }
  // plans(3, "k") copies f0, f1 and f2 to k0, k1 and k2. With n above 16 the sources would not
  // exist.
  Json plans(int n, const std::string& prefix) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(plan("f" + std::to_string(i), prefix + std::to_string(i)));
    return out;
  }
  Result batch(const std::string& action, Json params) {
    return runtime.run_until(mt::mcp_transfer_batch(*core, action, std::move(params), grant, agent.token));
  }
  Result started(const std::string& request_id, Json items) {
    return batch("start", {{"request_id", request_id}, {"items", std::move(items)}});
  }
  // Polls "get" until no item counts as running; a failed get just leads to another try. Zero
  // running says nothing about success, so callers check "state" themselves. On a timeout the test
  // is marked failed but the last status seen is still returned, because a function with a return
  // value cannot use ASSERT.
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
  // The ASSERT comes first because error() may be read on a failed result only, and it leaves just
  // this helper, so the calling test goes on. Without a message the code alone is compared.
  static void expect_error(const Result& r, const std::string& code, const std::string& message = "") {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().code, code) << r.error().message;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
  // Follows agent, so after a test swaps the agent it names the new grant's batches.
  std::string kind() const { return mt::batch_kind(agent.id); }
  // True as soon as a receipt row exists, whether or not it names a transfer yet.
  bool has_receipt(const std::string& request_id) {
    auto text = core->store().get_text(transfers::receipt_kind(agent.id), transfers::receipt_row(request_id));
    return text && *text;
  }
  // Goes through the admin call, so it works while agents' access is switched off.
  void set_mcp(bool on) { ASSERT_TRUE(admin_call("settings.update", {{"mcp_enabled", on}})); }

  SavedGrant agent;
  // A copy taken by resolve(); it does not follow later changes to the stored grant.
  Grant grant;
};

TEST_F(McpTransferBatches, PlansPagesAndItemRequestIds) {
  for (const Json& items : {Json::array(), plans(16, "x") /* then one more */}) {
    Json too_many = items;
    // Turns the sixteen plans into seventeen, one over the limit, while the empty array stays
    // empty. Both ends of the range must give the same refusal.
    if (!too_many.empty()) too_many.push_back(plan("f0", "x16"));
    expect_error(started("bad", too_many), "invalid_input", "Supply one to sixteen transfer plans.");
  }
  // Leaving the items out reads the same as a wrong number of them, whereas an empty and an absent
  // request ID are told apart below.
  expect_error(batch("start", {{"request_id", "bad"}}), "invalid_input", "Supply one to sixteen transfer plans.");
  expect_error(started("", plans(1, "y")), "invalid_input", "Supply a batch request ID of 1 to 128 bytes.");
  expect_error(batch("start", {{"items", plans(1, "y")}}), "invalid_input", "Missing field: request_id");

  auto first = started("sixteen", plans(16, "p"));
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  // The batch ID is the hash of the request ID, so a repeat finds the same batch and the tests can
  // work out an ID before the batch exists.
  EXPECT_EQ(id, hash_token("sixteen"));
  EXPECT_EQ((*first)["total"], 16);
  // The start answers with the summary alone; the items are read page by page.
  EXPECT_FALSE(first->contains("items"));
  const Json status = settled(id);
  EXPECT_EQ(status["state"], "completed") << status.dump();
  EXPECT_EQ(status["completed"], 16);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(read_file(dir / "remote" / ("p" + std::to_string(i))), "file " + std::to_string(i));
  // Item i's first attempt started under "batch-<id>-<i>-0".
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(has_receipt("batch-" + id + "-" + std::to_string(i) + "-0")) << i;

  // Offset and next are Json so that a row can send a fraction and can expect null after the last
  // page.
  struct Page {
    Json offset;
    int first, count;
    Json next;
  };
  // A page holds up to eight of the sixteen items. Offset 5 gives items 5 to 12 and next 13;
  // offset 8 gives 8 to 15, reaches the end and gives null. Offset 40 is past the end and yields
  // an empty page, not an error. A negative or fractional offset reads as 0, so items 0 to 7 come
  // back with next 8.
  const Page pages[] = {{5, 5, 8, 13}, {8, 8, 8, nullptr}, {40, 0, 0, nullptr}, {-3, 0, 8, 8}, {2.5, 0, 8, 8}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.offset.dump());
    auto page = batch("items", {{"id", id}, {"offset", p.offset}});
    ASSERT_TRUE(page) << page.error().debug();
    ASSERT_EQ((*page)["items"].size(), static_cast<std::size_t>(p.count));
    // An empty page has no first item to look at.
    if (p.count > 0) {
      EXPECT_EQ((*page)["items"][0]["index"], p.first);
      EXPECT_EQ((*page)["items"][0]["state"], "completed");
      EXPECT_TRUE((*page)["items"][0]["transfer_id"].is_string());
    }
    EXPECT_EQ((*page)["next_offset"], p.next);
  }

  // A repeat answers the same batch and starts nothing; other plans are a
  // conflict; members beside the plans do not count.
  const std::size_t before = core->transfers->size();
  auto repeat = batch("start", {{"request_id", "sixteen"}, {"items", plans(16, "p")}, {"note", 1}});
  ASSERT_TRUE(repeat) << repeat.error().debug();
  EXPECT_EQ((*repeat)["state"], "completed");
  // The live table keeps its size, which shows that the repeat launched no transfer.
  EXPECT_EQ(core->transfers->size(), before);
  expect_error(started("sixteen", plans(15, "p")), "request_conflict", "The request ID belongs to a different batch.");
  // The batch is looked up before the action is judged: the same unknown action gives
  // unknown_action for a known ID and not_found for an absent one.
  expect_error(batch("nothing", {{"id", id}}), "unknown_action", "Unknown transfer batch action.");
  expect_error(batch("nothing", {{"id", "absent"}}), "not_found", "The transfer batch is unavailable.");
  expect_error(batch("get", Json::object()), "invalid_input", "Missing field: id");
}

// Starts with a real failure and its retry, then writes records straight into the store to reach
// the remaining states. The order matters: the hand-written records refer to a transfer of the
// first batch, and the release and the deletion of the grant come last because they remove what
// the earlier steps read.
TEST_F(McpTransferBatches, StatesRetriesAndRelease) {
  // Item 1's source does not exist yet: its start fails and can be retried.
  Json items = Json::array({plan("f0", "r0"), plan("late", "r1"), plan("f2", "r2")});
  // The start succeeds although one source is missing; that failure belongs to the item and shows
  // up in the status.
  auto first = started("retry", items);
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  Json status = settled(id);
  EXPECT_EQ(status["state"], "incomplete") << status.dump();
  EXPECT_EQ(status["failed"], 1);
  auto page = batch("items", {{"id", id}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"][1]["state"], "failed");

  // The batch has items 0 to 2, so 3 is the first index past the end. A negative, textual or null
  // index gets the same answer.
  for (const Json& index : {Json(3), Json(-1), Json("1"), Json()})
    expect_error(batch("retry", {{"id", id}, {"index", index}}), "invalid_input", "Choose a batch item.");
  // A completed item has no failure to retry.
  expect_error(batch("retry", {{"id", id}, {"index", 0}}), "retry_unavailable",
               "The item has no confirmed retryable failure.");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // retry reads it.
  std::ofstream(dir / "local" / "late") << "late";
  auto retried = batch("retry", {{"id", id}, {"index", 1}});
  ASSERT_TRUE(retried) << retried.error().debug();
  status = settled(id);
  EXPECT_EQ(status["state"], "completed") << status.dump();
  EXPECT_EQ(read_file(dir / "remote" / "r1"), "late");
  // The last number is the attempt: 0 for the first start, 1 for this retry. With a request ID of
  // its own the retry is not answered from an earlier attempt's receipt.
  EXPECT_TRUE(has_receipt("batch-" + id + "-1-1"));

  // States and retries of stored records: precedence running > cancelled >
  // completed > incomplete, and the outcomes a retry must not repeat.
  const std::string done = (*batch("items", {{"id", id}}))["items"][0]["transfer_id"];
  // Builds a stored item. With neither transfer nor error it is pending, with an error its start
  // failed, and with a transfer its state comes from that transfer.
  auto item = [](Json transfer, Json error, int attempt = 0) {
    return Json{{"params", Json::object()}, {"attempt", attempt}, {"transfer", transfer}, {"error", error}};
  };
  // The name doubles as the record's identity, as its hash becomes the row; a later step finds
  // "pending and failed" again that way.
  struct Stored {
    std::string name;
    Json items;
    bool cancelled;
    std::string state;
  };
  // In the first record the pending item outweighs the failed one, so the batch is running. The
  // cancelled flag turns a pending item into a cancelled one, and it also decides the state of a
  // batch whose one item failed. The ID "gone" names no transfer, so that item is neither
  // completed nor running and leaves the batch incomplete.
  const Stored records[] = {
      {"pending and failed", {item(nullptr, nullptr), item(nullptr, "permission_denied")}, false, "running"},
      {"pending in a cancelled batch", {item(nullptr, nullptr), item(done, nullptr)}, true, "cancelled"},
      {"all completed", {item(done, nullptr)}, false, "completed"},
      {"completed and gone", {item(done, nullptr), item("gone", nullptr)}, false, "incomplete"},
      {"unknown outcome", {item(nullptr, "result_unknown")}, false, "incomplete"},
      {"cancelled failure", {item(nullptr, "permission_denied")}, true, "cancelled"},
  };
  for (const Stored& r : records) {
    SCOPED_TRACE(r.name);
    const std::string row = hash_token(r.name);
    Json record = {{"id", row}, {"fingerprint", "f"}, {"items", r.items}, {"cancelled", r.cancelled}};
    // Written under the kind and row where the handler looks, so "get" reads it like a batch it
    // stored itself.
    ASSERT_TRUE(core->store().put_text(kind(), row, record.dump()));
    auto got = batch("get", {{"id", row}});
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ((*got)["state"], r.state) << got->dump();
    if (r.name == "completed and gone") {
      // A missing transfer is counted apart from the failures, and since its outcome cannot be
      // known it is not retried.
      EXPECT_EQ((*got)["unavailable"], 1);
      expect_error(batch("retry", {{"id", row}, {"index", 1}}), "retry_unavailable");
    }
    // With result_unknown the start may have taken effect, so another attempt could copy twice. In
    // the other record the error is one that could be retried, but the batch has been cancelled.
    if (r.name == "unknown outcome" || r.name == "cancelled failure")
      expect_error(batch("retry", {{"id", row}, {"index", 0}}), "retry_unavailable",
                   "The item has no confirmed retryable failure.");
  }
  // A transfer that failed after writing part of its data is not retried;
  // one that failed cleanly is.
  for (const bool partial : {true, false}) {
    SCOPED_TRACE(partial ? "partial" : "clean");
    // A finished failure is made up here, because the outcome must differ in partial_written and
    // in nothing else that counts.
    transfers::TransferInfo info;
    info.id = partial ? "partial-transfer" : "clean-transfer";
    info.target = "target";
    info.direction = "upload";
    info.source = (dir / "local" / "f0").string();
    info.destination = (dir / "remote" / info.id).string();
    info.state = "failed";
    info.progress.partial_written = partial;
    info.progress.error_code = "stream_error";
    auto transfer = std::make_shared<transfers::Transfer>();
    // The owner must be this grant, since a transfer of another grant is not found.
    transfer->owner = agent.id;
    transfer->info = std::make_shared<transfers::LiveInfo>(info);
    core->transfers->insert(info.id, transfer);
    const std::string row = hash_token(info.id);
    Json record = {{"id", row}, {"fingerprint", "f"}, {"items", {item(info.id, nullptr)}}, {"cancelled", false}};
    // The retry starts from the stored params, so the empty object that item() puts in is replaced
    // by a real plan.
    record["items"][0]["params"] = plan("f0", info.id);
    ASSERT_TRUE(core->store().put_text(kind(), row, record.dump()));
    auto got = batch("get", {{"id", row}});
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ((*got)["state"], "incomplete") << got->dump();
    auto retried_item = batch("retry", {{"id", row}, {"index", 0}});
    if (partial) {
      expect_error(retried_item, "retry_unavailable", "The item has no confirmed retryable failure.");
    } else {
      ASSERT_TRUE(retried_item) << retried_item.error().debug();
      EXPECT_EQ(settled(row)["state"], "completed");
      // The stored attempt was 0, so the retry ran as attempt 1 of item 0.
      EXPECT_TRUE(has_receipt("batch-" + row + "-0-1"));
    }
  }

  // The last attempt, and records that do not read back.
  const std::string worn = hash_token("worn");
  ASSERT_TRUE(core->store().put_text(kind(), worn,
                                     Json{{"id", worn},
                                          {"fingerprint", "f"},
                                          {"items", {item(nullptr, "permission_denied", 65535)}},
                                          {"cancelled", false}}
                                         .dump()));
  // Attempt 65535 is still readable but is the highest number, so a further one is refused
  // although the error itself would allow a retry.
  expect_error(batch("retry", {{"id", worn}, {"index", 0}}), "resource_limit", "Too many attempts.");
  const std::string bare = hash_token("bare");
  // The item lacks "transfer" and "error" altogether; absent members read like null ones, so it
  // counts as pending.
  ASSERT_TRUE(core->store().put_text(
      kind(), bare,
      Json{{"id", bare}, {"fingerprint", "f"}, {"items", {{{"params", 1}, {"attempt", 0}}}}, {"cancelled", false}}
          .dump()));
  auto pending = batch("items", {{"id", bare}});
  ASSERT_TRUE(pending) << pending.error().debug();
  EXPECT_EQ((*pending)["items"][0]["state"], "running");
  const std::string broken = hash_token("broken");
  // An attempt of 65536 is one above the range, and the whole record is then refused instead of
  // being read with a changed number.
  ASSERT_TRUE(core->store().put_text(
      kind(), broken,
      Json{{"id", broken}, {"fingerprint", "f"}, {"items", {{{"params", 1}, {"attempt", 65536}}}}, {"cancelled", false}}
          .dump()));
  auto unreadable = batch("get", {{"id", broken}});
  ASSERT_FALSE(unreadable);

  // A running batch is not released; once cancelled it is, for good.
  const std::string running = hash_token("pending and failed");
  // Uses the first stored record, whose pending item still makes it running.
  expect_error(batch("release", {{"id", running}}), "transfer_active",
               "Finish or cancel the batch before releasing it.");
  auto cancelled = batch("cancel", {{"id", running}});
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  // Releases the completed batch from the top of the test.
  auto released = batch("release", {{"id", id}});
  ASSERT_TRUE(released) << released.error().debug();
  EXPECT_EQ(*released, true);
  expect_error(batch("get", {{"id", id}}), "not_found", "The transfer batch is unavailable.");
  // The release leaves a marker for the request ID. Without it the same start would look new and
  // copy the files again.
  expect_error(started("retry", items), "result_expired", "This batch request was released.");

  // Deleting the grant takes its receipts, batches and markers along.
  ASSERT_TRUE(admin_call("grants.delete", {{"id", agent.id}}));
  // The starts above left receipts and the release left a marker, so the zero counts show a
  // removal and not kinds that were empty all along.
  for (const std::string& k : {kind(), mt::marker_kind(agent.id), transfers::receipt_kind(agent.id)})
    EXPECT_EQ(*core->store().count(k), 0u) << k;
}

TEST_F(McpTransferBatches, CapsOfBatchesAndReleaseMarkers) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The rows are cancelled and have no items, so they count as ended and can be released, yet each
  // still takes one of the 128 places.
  for (int i = 0; i < 128; ++i) {
    const std::string row = hash_token("full" + std::to_string(i));
    rows.emplace_back(row,
                      Json{{"id", row}, {"fingerprint", "f"}, {"items", Json::array()}, {"cancelled", true}}.dump());
  }
  ASSERT_TRUE(core->store().put_many_text(kind(), rows));
  expect_error(started("one more", plans(1, "c")), "resource_limit",
               "Release an ended transfer batch before creating another.");
  // Release markers give up their oldest: 10,000 releases do not lock the
  // grant out of releasing.
  std::vector<std::pair<std::string, std::string>> markers;
  for (int i = 0; i < 10'000; ++i) markers.emplace_back(hash_token("old" + std::to_string(i)), "true");
  ASSERT_TRUE(core->store().put_many_text(mt::marker_kind(agent.id), markers));
  // This one release does two things: it frees a batch place, 128 down to 127, and it adds a
  // marker to a kind that already holds 10,000.
  auto released = batch("release", {{"id", rows[0].first}});
  ASSERT_TRUE(released) << released.error().debug();
  EXPECT_EQ(*core->store().count(mt::marker_kind(agent.id)), 10'000u);
  // The count stayed at 10,000 because the first marker written made room for the new one.
  EXPECT_FALSE(*core->store().get_text(mt::marker_kind(agent.id), markers[0].first));
  // The request ID refused above works now, so the refusal did not use it up.
  auto created = started("one more", plans(1, "c"));
  ASSERT_TRUE(created) << created.error().debug();
  settled((*created)["id"]);
}

TEST_F(McpTransferBatches, SubmissionStopsAndResumes) {
  // A start that happened before its save: the receipt of the item's
  // request id holds the transfer, and the submission reuses it.
  const std::string id = hash_token("early");
  Json first_plan = plan("f0", "e0");
  Json early = first_plan;
  // Spelled exactly as the batch will name attempt 0 of item 0, so the submission finds this
  // receipt when it gets there.
  early["request_id"] = "batch-" + id + "-0-0";
  auto early_start = runtime.run_until(mt::mcp_transfer(*core, "mcp.transfer.start", early, grant, agent.token));
  ASSERT_TRUE(early_start) << early_start.error().debug();
  const std::string early_id = (*early_start)["id"];
  // Counted after the early start, so that transfer is already included.
  std::size_t before = core->transfers->size();
  auto reused = started("early", Json::array({first_plan, plan("f1", "e1")}));
  ASSERT_TRUE(reused) << reused.error().debug();
  EXPECT_EQ(settled(id)["state"], "completed");
  auto page = batch("items", {{"id", id}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"][0]["transfer_id"], early_id);
  // Two items add one transfer: item 0 took over the early one and only item 1 was launched.
  EXPECT_EQ(core->transfers->size(), before + 1);

  // The waits on a finished batch and the inventory: a grant without full
  // access lists no batch.
  auto waited = call(agent.token, "mcp.wait", {{"kind", "transfer_batch"}, {"id", id}, {"timeout_ms", 10000}});
  ASSERT_TRUE(waited) << waited.error().debug();
  EXPECT_EQ((*waited)["state"], "completed");
  EXPECT_EQ((*waited)["timed_out"], false);
  auto listed = call(agent.token, "mcp.inventory", {{"kind", "transfer_batch"}});
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_TRUE((*listed)["items"].empty()) << listed->dump();

  // With the listener off the submission ends before its first item, and
  // its items stay pending across a restart.
  const std::string later = hash_token("resume");
  Json items = Json::array({plan("f2", "s2"), plan("f3", "s3"), plan("f4", "s4")});
  // Must come before the start. The handler is entered directly and still answers, but the
  // submission launches nothing.
  set_mcp(false);
  auto stopped = started("resume", items);
  ASSERT_TRUE(stopped) << stopped.error().debug();
  EXPECT_EQ((*stopped)["state"], "running");
  // The old core's work is stopped before reopen() replaces it.
  runtime.run_until(core::service::stopping::stop_resources(*core));
  reopen();
  auto stored = core->store().get_text(kind(), later);
  ASSERT_TRUE(stored && *stored);
  const Json record = Json::parse(**stored);
  // Both members null means the item was never tried, which is what lets a later start pick it up.
  for (const auto& item : record["items"]) {
    EXPECT_TRUE(item["transfer"].is_null()) << item.dump();
    EXPECT_TRUE(item["error"].is_null()) << item.dump();
  }
  set_mcp(true);
  // The core was reopened, so the grant is looked up again in the new one.
  resolve();
  before = core->transfers->size();
  // The same request ID with the same plans continues the stored batch instead of answering it as
  // it stands.
  auto resumed = started("resume", items);
  ASSERT_TRUE(resumed) << resumed.error().debug();
  EXPECT_EQ(settled(later)["state"], "completed");
  // Exactly three new transfers: each item ran once, and none was already running after the
  // restart.
  EXPECT_EQ(core->transfers->size(), before + 3);
  EXPECT_EQ(read_file(dir / "remote" / "s4"), "file 4");
}

TEST_F(McpTransferBatches, CancelStopsTheSubmissionAndTheInventoryListsBatches) {
  const auto full =
      save_grant({{"name", "full"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  // From here batch(), started() and kind() act for the full-access grant; resolve() must follow,
  // or the handler would get the new token with the old grant.
  agent = full;
  resolve();
  auto first = started("listed", plans(2, "l"));
  ASSERT_TRUE(first) << first.error().debug();
  const std::string id = (*first)["id"];
  settled(id);
  auto listed = call(full.token, "mcp.inventory", {{"kind", "transfer_batch"}});
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ((*listed)["items"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["items"][0]["id"], id);
  EXPECT_EQ((*listed)["items"][0]["name"], "File transfer batch");
  EXPECT_EQ((*listed)["items"][0]["state"], "completed");
  auto everything = call(full.token, "mcp.inventory", Json::object());
  ASSERT_TRUE(everything) << everything.error().debug();
  // Batches appear in the inventory when their kind is asked for, not in the general listing.
  for (const auto& item : (*everything)["items"]) EXPECT_NE(item["kind"], "transfer_batch");

  // A cancel between items stops the submission; pending items report
  // cancelled.
  set_mcp(false);
  auto pending = started("cancelled", plans(3, "k"));
  ASSERT_TRUE(pending);
  auto cancelled = batch("cancel", {{"id", (*pending)["id"]}});
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  set_mcp(true);
  resolve();
  // A repeat after a cancel answers the stored batch and does not resume it, even with the
  // listener on again.
  auto again = started("cancelled", plans(3, "k"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["state"], "cancelled");
  auto page = batch("items", {{"id", (*pending)["id"]}});
  ASSERT_TRUE(page);
  for (const auto& item : (*page)["items"]) EXPECT_EQ(item["state"], "cancelled");
  // No file at the destination confirms that the first item never ran.
  EXPECT_FALSE(fs::exists(dir / "remote" / "k0"));
}

}  // namespace
}  // namespace tarno::testing
