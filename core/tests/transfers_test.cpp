// Transfers through Core::call on the local disk: how a request is read
// and refused, a cancel before a run permit is free, the retention of
// finished transfers beyond 256, and the list the runtime snapshot gives
// of them.
#include <algorithm>
#include <chrono>
#include <thread>

#include "core_fixture.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::testing {
namespace {

// The helpers here go through the same calls as a client, so the tests see a transfer as its
// reported JSON and not as the object in memory.
class Transfers : public CoreTest {
 protected:
  // A refused start is recorded as a test failure and gives an empty id, so the test goes on with
  // an id that no transfer has.
  std::string upload(const std::string& from, const std::string& to) {
    auto started = admin_call("transfers.start",
                              {{"target", "local"}, {"source", from}, {"destination", to}, {"direction", "upload"}});
    EXPECT_TRUE(started) << started.error().debug();
    return started ? started->value("id", "") : "";
  }
  Json get(const std::string& id) {
    auto got = admin_call("transfers.get", {{"id", id}});
    return got ? *got : Json();
  }
  // Polls up to 2,000 times with 5 ms between, about ten seconds. Failed and cancelled also count
  // as settled, so a caller that cares has to look at the state.
  bool settle(const std::string& id) {
    for (int i = 0; i < 2'000; ++i) {
      const std::string state = get(id).value("state", "");
      if (state == "completed" || state == "failed" || state == "cancelled") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Counts the transfers that still hold a place in the queue. A diagnostics call that fails reads
  // as 0.
  std::uint64_t queue_used() {
    auto diagnostics = admin_call("diagnostics");
    return diagnostics ? (*diagnostics)["resources"].value("transfer_queue_used", std::uint64_t{0}) : 0;
  }
  std::uint64_t retained() {
    auto diagnostics = admin_call("diagnostics");
    return diagnostics ? (*diagnostics)["resources"].value("retained_transfers", std::uint64_t{0}) : 0;
  }
};

TEST_F(Transfers, RequestsAreReadStrictly) {
  // The smallest request that reads without an error. Each helper below works on a copy, so one
  // case cannot affect the next.
  const Json base = {{"target", "local"}, {"source", "/a"}, {"destination", "/b"}, {"direction", "upload"}};
  auto with = [&](std::string_view key, Json value) {
    Json out = base;
    out[std::string(key)] = std::move(value);
    return out;
  };
  auto without = [&](std::initializer_list<const char*> keys) {
    Json out = base;
    for (const char* k : keys) out.erase(k);
    return out;
  };
  // The cases fall into two stages. First the shape is read: with two members missing, the one
  // declared first is named, and an array needs at least the members up to the direction and at
  // most ten. Then admission judges the values: {"copy": null} is read as a valid direction and
  // refused only because no source device is given, and an overlong source device on an upload is
  // refused for being there, not for its length.
  const struct {
    Json params;
    std::string message;
  } cases[] = {
      {with("overwrite", nullptr), "invalid type: null, expected a boolean"},
      {with("sourceTarget", "x"),
       "unknown field `sourceTarget`, expected one of `max_bytes`, `source_target`, `target`, `source`, "
       "`destination`, `direction`, `overwrite`, `tree_options`, `expected_source_context`, "
       "`expected_destination_context`"},
      {with("tree_options", Json::object()), "missing field `file_conflict`"},
      {with("tree_options", {{"file_conflict", "ask"}, {"other", 1}}),
       "unknown field `other`, expected `file_conflict`"},
      {with("tree_options", {{"file_conflict", "never"}}),
       "unknown variant `never`, expected one of `ask`, `overwrite`, `skip`, `keep_both`, `fail`"},
      {with("direction", "UPLOAD"), "unknown variant `UPLOAD`, expected one of `upload`, `download`, `copy`"},
      {with("direction", {{"copy", nullptr}, {"upload", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {with("direction", 3), "invalid type: integer `3`, expected string or map"},
      {with("max_bytes", -5), "invalid value: integer `-5`, expected u64"},
      {with("source", 7), "invalid type: integer `7`, expected a string"},
      {without({"source", "direction"}), "missing field `source`"},
      {Json::array({nullptr, nullptr, "local", "/a"}),
       "invalid length 4, expected struct TransferStart with 10 elements"},
      {Json::array({nullptr, nullptr, "local", "/a", "/b", "upload", false, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 11, expected fewer elements in array"},
      {Json("text"), "invalid type: string \"text\", expected struct TransferStart"},
      // Read, then refused by admission.
      {with("source", ""), "Invalid transfer path"},
      {with("source", std::string(8'193, 'a')), "Invalid transfer path"},
      {with("direction", {{"copy", nullptr}}), "Copying requires a valid source device"},
      {with("source_target", std::string(1'025, 't')), "The source device is used only for copy transfers"},
  };
  for (const auto& c : cases) {
    auto got = admin_call("transfers.start", c.params);
    ASSERT_FALSE(got) << c.params.dump();
    EXPECT_EQ(got.error().code, "invalid_input") << c.params.dump();
    EXPECT_EQ(got.error().message, c.message) << c.params.dump();
  }
  // None of the refusals, not even those from admission, may leave a transfer behind.
  EXPECT_EQ(retained(), 0u);
  auto unknown = admin_call("transfers.resolve", {{"id", "none"}, {"version", 1}, {"choice", "skip"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Transfer task expired");
}

TEST_F(Transfers, APositionalRequestAndACopyWithinTheDiskRun) {
  std::ofstream(dir / "a.txt") << "alpha";
  std::filesystem::create_directories(dir / "tree" / "inner");
  // The positions follow the declared order: max_bytes, source_target, target, source,
  // destination, direction. The four members after the direction may be left off, so six elements
  // are enough.
  auto started = admin_call("transfers.start", Json::array({nullptr, nullptr, "local", (dir / "a.txt").string(),
                                                            (dir / "b.txt").string(), "upload"}));
  ASSERT_TRUE(started) << started.error().debug();
  const std::string id = started->value("id", "");
  ASSERT_TRUE(settle(id));
  const Json info = get(id);
  EXPECT_EQ(info["state"], "completed");
  EXPECT_EQ(info["bytes"], 5);
  // An upload has no source device, and the member is then left out of the answer instead of being
  // null. The copy below does report it.
  EXPECT_FALSE(info.contains("source_target"));
  EXPECT_EQ(read_file(dir / "b.txt"), "alpha");

  // A copy names its source endpoint; into a sibling of a prefix name it
  // is not a copy into itself.
  auto copy = admin_call("transfers.start", {{"target", "local"},
                                             {"source_target", "local"},
                                             {"source", (dir / "tree").string()},
                                             {"destination", (dir / "treeish").string()},
                                             {"direction", "copy"}});
  ASSERT_TRUE(copy) << copy.error().debug();
  ASSERT_TRUE(settle(copy->value("id", "")));
  const Json copied = get(copy->value("id", ""));
  EXPECT_EQ(copied["state"], "completed") << copied.dump();
  EXPECT_EQ(copied["source_target"], "local");
  // The inner directory is empty, so this also shows that directories are copied for themselves
  // and not only as parents of files.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "treeish" / "inner"));
}

// A path written with a trailing separator names the same item as without
// it: the copy into itself is refused as such, and any other copy is
// admitted and runs under the item's name.
TEST_F(Transfers, APathWithATrailingSeparatorNamesItsLastItem) {
  std::filesystem::create_directories(dir / "tree" / "inner");
  std::ofstream(dir / "tree" / "inner" / "a.txt") << "alpha";
  const std::string tree = (dir / "tree").string();
  const std::string kIntoItself = "Cannot copy an item into itself or its subdirectory";
  // "tree/", "tree//" and "tree/inner/." all lead to the source or into it and are refused as a
  // copy into itself. "/" has no last item to name, hence the different message. In the last case
  // both paths carry separators, and both must be gone from the record.
  const struct {
    std::string source;
    std::string destination;
    std::string refusal;  // empty: admitted, and the copy lands in `lands`
    std::string lands;
  } cases[] = {
      {tree, tree + "/", kIntoItself, ""},
      {tree, tree + "/inner/", kIntoItself, ""},
      {tree, tree + "/inner/.", kIntoItself, ""},
      {tree, tree + "//", kIntoItself, ""},
      {tree, "/", "Invalid destination path", ""},
      {tree, (dir / "copy").string() + "/", "", "copy"},
      {tree + "/", (dir / "again").string() + "//", "", "again"},
  };
  for (const auto& c : cases) {
    auto started = admin_call("transfers.start", {{"target", "local"},
                                                  {"source_target", "local"},
                                                  {"source", c.source},
                                                  {"destination", c.destination},
                                                  {"direction", "copy"}});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(started) << c.destination;
      EXPECT_EQ(started.error().code, "invalid_input") << c.destination;
      EXPECT_EQ(started.error().message, c.refusal) << c.destination;
      continue;
    }
    ASSERT_TRUE(started) << c.destination << ": " << started.error().debug();
    const std::string id = started->value("id", "");
    ASSERT_TRUE(settle(id));
    const Json info = get(id);
    EXPECT_EQ(info["state"], "completed") << info.dump();
    // The record holds the path without its separator, whichever way the request wrote it.
    EXPECT_EQ(info["source"], tree) << info.dump();
    EXPECT_EQ(info["destination"], (dir / c.lands).string()) << info.dump();
    EXPECT_EQ(read_file(dir / c.lands / "inner" / "a.txt"), "alpha") << c.destination;
  }
}

// The stop of a core that ran transfers: every task it tracked has ended
// well within the stop deadline, so nothing waits on the tracker after it.
TEST_F(Transfers, ACoreThatRanTransfersStopsWithinASecond) {
  std::ofstream(dir / "a.txt") << "alpha";
  // Each transfer is waited for in turn, so all four have finished before the stop begins and only
  // what they left running can delay it.
  for (int n = 0; n < 4; ++n)
    ASSERT_TRUE(settle(upload((dir / "a.txt").string(), (dir / ("b" + std::to_string(n))).string())));
  const auto started = std::chrono::steady_clock::now();
  runtime.run_until(core::service::stopping::stop_resources(*core));
  // The wait gets a second of its own, so a task that never ends fails the test instead of hanging
  // it. The clock started earlier and covers the stop and the wait together.
  auto waited = runtime.run_until(kernel::with_timeout(std::chrono::seconds(1), core->tasks().wait()));
  EXPECT_TRUE(waited) << "a tracked task outlived the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(Transfers, FinishedTransfersStayUntilTheMapHoldsMoreThan256) {
  std::ofstream(dir / "src") << "x";
  std::filesystem::create_directories(dir / "out");
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(settle(upload((dir / "src").string(), (dir / "out" / std::to_string(i)).string())));
  // The sweep is called directly so that the test need not wait for it. With exactly 256 entries
  // it must drop nothing, since the limit has to be exceeded.
  core::service::sessions::maintain_resources(*core);
  EXPECT_EQ(retained(), 256u);
  // Admission sweeps before it adds the 257th; the next sweep drops every
  // finished transfer.
  const std::string last = upload((dir / "src").string(), (dir / "out" / "last").string());
  ASSERT_TRUE(settle(last));
  EXPECT_EQ(retained(), 257u);
  // At 257 the sweep does not trim down to 256: every finished transfer goes, the newest included,
  // and its id then answers result_expired.
  core::service::sessions::maintain_resources(*core);
  EXPECT_EQ(retained(), 0u);
  auto gone = admin_call("transfers.get", {{"id", last}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "result_expired");
}

TEST_F(Transfers, ACancelWhileQueuedEndsWithoutRunning) {
  std::ofstream(dir / "src") << "queued";
  // Every run permit is taken, so the transfer cannot leave the queue.
  std::vector<kernel::Permit> held;
  while (auto permit = core->transfer_permits->try_acquire()) held.push_back(std::move(*permit));
  ASSERT_FALSE(held.empty());
  const std::string id = upload((dir / "src").string(), (dir / "dst").string());
  // Gives the transfer time to start wrongly; without the pause, "queued" might only mean that it
  // had not been looked at yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get(id)["state"], "queued");
  EXPECT_EQ(queue_used(), 1u);
  ASSERT_TRUE(admin_call("transfers.cancel", {{"id", id}}));
  ASSERT_TRUE(settle(id));
  const Json info = get(id);
  EXPECT_EQ(info["state"], "cancelled") << info.dump();
  // An empty phase: neither the copy nor the clean-up ever ran.
  EXPECT_EQ(info["phase"], "");
  // These members are present with a null value, while error_message is left out altogether. A
  // cancel in the queue is not reported as an error.
  for (const char* member : {"error", "error_code", "error_path", "cleanup_warning", "pending_conflict"})
    EXPECT_TRUE(info[member].is_null()) << member;
  EXPECT_FALSE(info.contains("error_message"));
  EXPECT_EQ(info["items_failed"], 0);
  EXPECT_EQ(info["bytes"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
  // Its queue slot is free at once, though no permit has come free.
  EXPECT_TRUE(eventually([&] { return queue_used() == 0; }, std::chrono::seconds(10)));
  // The permits go back only now, so everything checked above happened while none was free.
  held.clear();
}

TEST_F(Transfers, TheRuntimeSnapshotListsTransfersByIdAndTheBatches) {
  std::ofstream(dir / "src") << "x";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(upload((dir / "src").string(), (dir / ("o" + std::to_string(i))).string()));
  // All transfers are settled first, so the snapshot and the later single reads cannot differ
  // because of progress made in between.
  for (const auto& id : ids) ASSERT_TRUE(settle(id));
  ASSERT_TRUE(admin_call("transfer_batches.reserve", Json::object()));
  Json out = Json::object();
  core::service::transfers::put_runtime_transfers(*core, out);
  // The snapshot orders by id, not by start, so the expected ids are sorted as strings before they
  // are compared by position.
  std::ranges::sort(ids);
  ASSERT_EQ(out["transfers"].size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(out["transfers"][i]["id"], ids[i]);
    EXPECT_EQ(out["transfers"][i], get(ids[i]));
  }
  EXPECT_EQ(out["transfer_batches"], *admin_call("transfer_batches.list", Json::object()));
}

}  // namespace
}  // namespace tarno::testing
