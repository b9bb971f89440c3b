// Managed copies through the real tarnod, on the local disk and on a saved
// host of OpenSSH on loopback (running as root here, so a path names the
// same file on both sides): the road from create to result, a source
// edited behind the copy's back, writers at work on the host during an
// upload, a source rewritten while a return reads it, and tarnod killed
// while a return uploads 256 MiB, after which the receipt tells the outcome
// is unknown and the source's revision settles it.
#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/service/file_copies.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::core::files::content_revision;
using tarno::testing::eventually;
using tarno::testing::read_file;
using tarno::testing::Sshd;
using tarno::testing::write_file;
namespace fs = std::filesystem;

std::string file_sha(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  core::files::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.hex();
}

std::vector<fs::path> staging_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".tarno-") != std::string::npos) out.push_back(e.path());
  return out;
}

class FileCopiesTarnod : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Sshd::start({"LogLevel ERROR"});
    if (!started) GTEST_SKIP() << started.error();
    sshd = std::move(*started);
    auto made = tarno::testing::make_key(dir / "id_ed25519");
    ASSERT_TRUE(made) << made.error();
    key = std::move(*made);
    sshd->authorize(key);
    auto run = start();
    ASSERT_TRUE(run);
    daemon.emplace(std::move(*run));
    host = save_trusted_host(*daemon, sshd->port(), key).value("id", "");
    ASSERT_FALSE(host.empty());
  }
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  json error(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object());
  }
  // The context the desktop was shown with the directory's listing.
  std::string context_of(const std::string& target, const fs::path& directory) {
    return result("files.list", {{"target", target}, {"path", directory.string()}}).value("source_context", "");
  }
  json create(const std::string& target, const fs::path& source) {
    return result(
        "file_copies.create",
        {{"target", target}, {"path", source.string()}, {"context", context_of(target, source.parent_path())}});
  }
  // file_copies.downloaded once the download committed.
  json downloaded(const std::string& id) {
    json record;
    EXPECT_TRUE(eventually(
        [&] {
          const json got = answer("file_copies.downloaded", {{"id", id}});
          if (got.contains("result")) record = got["result"];
          return got.contains("result") || got["error"].value("code", "") != "not_ready";
        },
        std::chrono::seconds(180)));
    return record;
  }
  // file_copies.result once it is no longer null.
  json settled(const std::string& id) {
    json got;
    EXPECT_TRUE(eventually(
        [&] {
          got = answer("file_copies.result", {{"id", id}});
          return !got.contains("result") || !got["result"].is_null();
        },
        std::chrono::seconds(180)));
    return got;
  }

  std::unique_ptr<Sshd> sshd;
  tarno::testing::KeyPair key;
  std::optional<Daemon> daemon;
  std::string host;
};

TEST_F(FileCopiesTarnod, TheRoadOnTheLocalDiskAndOverSftp) {
  for (const std::string& target : {std::string("local"), host}) {
    SCOPED_TRACE(target);
    const fs::path folder = dir / ("src-" + std::to_string(target.size()));
    fs::create_directories(folder);
    const fs::path source = folder / "notes.txt";
    std::string text;
    for (int i = 0; i < 2'000; ++i) text += "ligne é€ " + std::to_string(i) + "\n";
    write_file(source, text);

    const json copy = create(target, source);
    const std::string id = copy.value("id", "");
    ASSERT_EQ(copy.size(), 10u) << copy.dump();
    const json started = result("file_copies.download", {{"id", id}});
    ASSERT_TRUE(started.contains("id"));
    const json record = downloaded(id);
    ASSERT_EQ(record.value("revision", ""), content_revision(text)) << record.dump();
    const fs::path working = record.value("path_on_disk", "");
    EXPECT_EQ(read_file(working), text);

    // A window walk of 100 bytes gives the whole text back.
    std::string walked;
    json offset = 0;
    while (!offset.is_null()) {
      const json w = result("file_copies.read", {{"id", id}, {"limit", 100}, {"offset", offset}});
      ASSERT_TRUE(w.contains("text")) << w.dump();
      walked += w["text"].get<std::string>();
      offset = w["next_offset"];
    }
    EXPECT_EQ(walked, text);

    const std::string edited = text + "added line\n";
    EXPECT_EQ(result("file_copies.write", {{"id", id}, {"text", edited}, {"revision", content_revision(text)}}),
              (json{{"revision", content_revision(edited)}}));
    const std::string op = result("file_copies.return", {{"id", id}}).value("id", "");
    ASSERT_EQ(op.size(), 80u);
    EXPECT_EQ(result("file_copies.return", {{"id", id}}).value("id", ""), op);
    const json done = settled(id);
    ASSERT_TRUE(done.contains("result")) << done.dump();
    EXPECT_EQ(done["result"].value("returned_revision", ""), content_revision(edited));
    EXPECT_EQ(file_sha(source), content_revision(edited));
    EXPECT_EQ(result("transfers.get", {{"id", op}}).value("state", ""), "completed");

    // Edited at the source between the download and the return.
    const std::string mine = edited + "mine\n";
    result("file_copies.write", {{"id", id}, {"text", mine}, {"revision", content_revision(edited)}});
    write_file(source, "theirs\n");
    const std::string op2 = result("file_copies.return", {{"id", id}}).value("id", "");
    const json failed = settled(id);
    EXPECT_EQ(failed["error"].value("code", ""), "file_conflict") << failed.dump();
    EXPECT_EQ(result("transfers.get", {{"id", op2}}).value("state", ""), "failed");
    EXPECT_EQ(read_file(working), mine);
    EXPECT_EQ(read_file(source), "theirs\n");
    EXPECT_TRUE(staging_in(folder).empty());

    const json summary = result("file_copies.get", {{"id", id}});
    EXPECT_EQ(summary.value("pending_return", true), false) << summary.dump();
    EXPECT_GE(result("file_copies.usage", json::object()).get<std::uint64_t>(), mine.size());
    const fs::path exported = dir / ("exported-" + std::to_string(target.size()));
    const std::string save =
        result("file_copies.save", {{"id", id}, {"destination", exported.string()}}).value("id", "");
    EXPECT_TRUE(eventually(
        [&] {
          return result("transfers.get", {{"id", save}}).value("state", "") == "completed";
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(read_file(exported), mine);

    // Settling the conflict: a new download takes the source as it is now
    // for the baseline, and the exported edits written over it go back.
    ASSERT_TRUE(result("file_copies.download", {{"id", id}}).contains("id"));
    const json rebased = downloaded(id);
    EXPECT_EQ(rebased.value("revision", ""), content_revision("theirs\n")) << rebased.dump();
    EXPECT_TRUE(rebased.value("returned_revision", json()).is_null()) << rebased.dump();
    EXPECT_EQ(read_file(working), "theirs\n");
    result("file_copies.write",
           {{"id", id}, {"text", read_file(exported)}, {"revision", content_revision("theirs\n")}});
    const std::string op3 = result("file_copies.return", {{"id", id}}).value("id", "");
    const json resolved = settled(id);
    ASSERT_TRUE(resolved.contains("result")) << resolved.dump();
    EXPECT_EQ(resolved["result"].value("returned_revision", ""), content_revision(mine));
    EXPECT_EQ(read_file(source), mine);
    EXPECT_EQ(result("transfers.get", {{"id", op3}}).value("state", ""), "completed");
    EXPECT_EQ(result("file_copies.list", json::object()).size(), 1u);
    EXPECT_EQ(result("file_copies.delete", {{"id", id}}), json(true));
    EXPECT_FALSE(fs::exists(working.parent_path()));
  }
}

TEST_F(FileCopiesTarnod, StartsOverTheSocketAreIdempotentWhateverTheirSpacing) {
  const fs::path folder = dir / "direct";
  fs::create_directories(folder);
  const fs::path dest = folder / "dest.txt", from = dir / "from.txt";
  write_file(dest, "before");
  write_file(from, "after");
  const std::string id = result("files.return_copy.reserve", json::object()).value("id", "");
  ASSERT_EQ(id.size(), 80u);
  const std::string context = context_of(host, folder);
  const json params{{"id", id},
                    {"target", host},
                    {"path", dest.string()},
                    {"source", from.string()},
                    {"revision", content_revision("before")},
                    {"expected_context", context}};
  EXPECT_EQ(result("files.return_copy.start", params), (json{{"id", id}}));
  ASSERT_TRUE(eventually(
      [&] {
        return result("transfers.get", {{"id", id}}).value("state", "") == "completed";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(read_file(dest), "after");
  EXPECT_TRUE(staging_in(folder).empty());

  // The same members in another order and spacing, written by hand.
  write_file(dest, "before");
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  const std::string line =
      "{ \"id\": 7, \"method\": \"files.return_copy.start\", \"token\": " + json(daemon->admin_token()).dump() +
      ", \"params\": {  \"source\" : " + json(from.string()).dump() +
      ",\t\"revision\":" + json(content_revision("before")).dump() + ", \"expected_context\":" + json(context).dump() +
      ",\"path\":  " + json(dest.string()).dump() + ", \"target\":" + json(host).dump() +
      ", \"id\":" + json(id).dump() + " } }\n";
  ASSERT_TRUE(client->send_raw(line));
  const auto again = client->read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("result", json()), (json{{"id", id}})) << again->dump();
  EXPECT_EQ(read_file(dest), "before");
  json other = params;
  other["source"] = dest.string();
  EXPECT_EQ(error("files.return_copy.start", other).value("message", ""),
            "Operation ID already belongs to different input");

  // Only the desktop reaches the family.
  const auto refused = client->call("files.return_copy.reserve", json::object(), "not-a-token");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("error", json::object()).value("code", ""), "permission_denied") << refused->dump();
}

// What another writer does on the host while a return uploads: the staging
// file that no longer holds just the bytes sent fails the return, and the
// destination changed behind the copy's back is a conflict; either way the
// destination keeps what it holds and no staging name is left.
TEST_F(FileCopiesTarnod, WritersAtWorkDuringAnUploadFailTheReturn) {
  constexpr std::size_t kSize = 64u << 20;
  struct Case {
    const char* name;
    bool staged;  // the writer touches the staging file, else the destination
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"staged", true, "operation_failed", "The uploaded file does not match the local copy"},
      {"destination", false, "file_conflict", "file_conflict: The remote file changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path source = folder / "big.bin";
    {
      std::string big(kSize, '\0');
      for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
      write_file(source, big);
    }
    const json copy = create(host, source);
    const std::string id = copy.value("id", "");
    ASSERT_TRUE(result("file_copies.download", {{"id", id}}).contains("id"));
    const json record = downloaded(id);
    ASSERT_EQ(record.value("revision", ""), file_sha(source)) << record.dump();
    const fs::path working = record.value("path_on_disk", "");
    {
      std::fstream edit(working, std::ios::in | std::ios::out | std::ios::binary);
      edit.seekp(1);
      edit.write("edited", 6);
    }
    const std::string mine = file_sha(working);

    const std::string op = result("file_copies.return", {{"id", id}}).value("id", "");
    ASSERT_FALSE(op.empty());
    fs::path staged;
    ASSERT_TRUE(eventually(
        [&] {
          const auto found = staging_in(folder);
          std::error_code ec;
          if (found.size() == 1 && fs::file_size(found[0], ec) > (1u << 20)) staged = found[0];
          return !staged.empty();
        },
        std::chrono::seconds(120)))
        << "the upload never started";
    const std::string theirs = "theirs\n";
    if (c.staged) {
      // A byte past the end of what the upload sends.
      std::fstream grow(staged, std::ios::in | std::ios::out | std::ios::binary);
      grow.seekp(static_cast<std::streamoff>(kSize + 100));
      grow.write("x", 1);
    } else {
      write_file(source, theirs);
    }
    const std::string expected = c.staged ? record.value("revision", "") : content_revision(theirs);

    const json failed = settled(id);
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    EXPECT_EQ(failed["error"].value("code", ""), c.code) << failed.dump();
    EXPECT_EQ(failed["error"].value("message", ""), c.message) << failed.dump();
    EXPECT_EQ(result("transfers.get", {{"id", op}}).value("state", ""), "failed");
    EXPECT_EQ(file_sha(source), expected);
    EXPECT_EQ(file_sha(working), mine);
    EXPECT_TRUE(staging_in(folder).empty());
    EXPECT_EQ(result("file_copies.get", {{"id", id}}).value("pending_return", true), false);
  }
}

// A source rewritten in place while a return reads it: what was read is
// no version of the file, so the return fails after its last read and
// publishes nothing, to an SSH host as to the local disk. The daemon is
// held (SIGSTOP) once the staging file shows the upload under way, so that
// the writer meets it mid-read however fast the machine is.
TEST_F(FileCopiesTarnod, ASourceRewrittenDuringAReturnFailsItWithNothingPublished) {
  constexpr std::size_t kSize = 64u << 20;
  // The most the daemon reads ahead of what its destination holds: the
  // upload's WRITEs in flight and its two pieces, or a local copy's two
  // buffers.
  constexpr std::uintmax_t kAhead = 20u << 20;
  const auto pattern = [](char mark) {
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(mark + (i >> 12) % 7);
    return bytes;
  };
  const std::string old_bytes = pattern('a'), new_bytes = pattern('A');
  for (const std::string& target : {std::string("local"), host}) {
    SCOPED_TRACE(target);
    const fs::path folder = dir / ("rewritten-" + std::to_string(target.size()));
    fs::create_directories(folder);
    const fs::path dest = folder / "dest.bin", source = dir / ("source-" + std::to_string(target.size()) + ".bin");
    write_file(dest, "before");
    write_file(source, old_bytes);
    // Last written long ago, as a file is before its writer comes back.
    fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(1));

    const std::string id = result("files.return_copy.reserve", json::object()).value("id", "");
    const json params{{"id", id},
                      {"target", target},
                      {"path", dest.string()},
                      {"source", source.string()},
                      {"revision", content_revision("before")},
                      {"expected_context", context_of(target, folder)}};
    ASSERT_EQ(result("files.return_copy.start", params), (json{{"id", id}}));
    fs::path staged;
    ASSERT_TRUE(eventually(
        [&] {
          const auto found = staging_in(folder);
          std::error_code ec;
          if (found.size() == 1 && fs::file_size(found[0], ec) > 0 && !ec) staged = found[0];
          return !staged.empty();
        },
        std::chrono::seconds(120)))
        << "the upload never started";
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    std::error_code ec;
    const std::uintmax_t held = fs::file_size(staged, ec);
    {
      std::fstream rewrite(source, std::ios::in | std::ios::out | std::ios::binary);
      rewrite.write(new_bytes.data(), static_cast<std::streamsize>(new_bytes.size()));
    }
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    ASSERT_LT(held + kAhead, kSize) << "the return had read its source to the end before the writer came";

    json status;
    ASSERT_TRUE(eventually(
        [&] {
          status = result("transfers.get", {{"id", id}});
          const std::string state = status.value("state", "");
          return state != "queued" && state != "running";
        },
        std::chrono::seconds(180)))
        << status.dump();
    const std::string now = file_sha(dest);
    const bool torn = now != content_revision(old_bytes) && now != content_revision(new_bytes);
    EXPECT_EQ(status.value("state", ""), "failed")
        << status.dump() << (torn ? "; the destination holds neither version" : "");
    EXPECT_EQ(status.value("error", json()),
              json("source_changed: The source file changed while reading (" + source.string() + ")"))
        << status.dump();
    EXPECT_EQ(status.value("error_code", json()), json("operation_failed")) << status.dump();
    EXPECT_EQ(status.value("content_committed", true), false) << status.dump();
    EXPECT_EQ(read_file(dest), "before");
    EXPECT_TRUE(staging_in(folder).empty());
    EXPECT_EQ(read_file(source), new_bytes);
  }
}

TEST_F(FileCopiesTarnod, KilledDuringAReturnTheSourceSettlesIt) {
  const fs::path folder = dir / "big";
  fs::create_directories(folder);
  const fs::path source = folder / "big.bin";
  {
    std::string big(256u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    write_file(source, big);
  }
  const std::string original = file_sha(source);
  const json copy = create(host, source);
  const std::string id = copy.value("id", "");
  ASSERT_TRUE(result("file_copies.download", {{"id", id}}).contains("id"));
  // Refused while its download runs.
  const json busy = error("file_copies.delete", {{"id", id}});
  EXPECT_EQ(busy.value("code", ""), "busy") << busy.dump();
  EXPECT_EQ(busy.value("message", ""), "This copy is in use. Finish or cancel its task first.");
  const json record = downloaded(id);
  ASSERT_EQ(record.value("revision", ""), original) << record.dump();
  const fs::path working = record.value("path_on_disk", "");
  {
    // An outside editor changes the working file in place.
    std::fstream edit(working, std::ios::in | std::ios::out | std::ios::binary);
    edit.seekp(1);
    edit.write("edited", 6);
  }
  const std::string edited = file_sha(working);

  const std::string op = result("file_copies.return", {{"id", id}}).value("id", "");
  ASSERT_FALSE(op.empty());
  const bool uploading = eventually(
      [&] {
        const auto staged = staging_in(folder);
        std::error_code ec;
        return staged.size() == 1 && fs::file_size(staged[0], ec) > (1u << 20);
      },
      std::chrono::seconds(120));
  const json rotate = answer("files.return_copy.rotate", {{"confirm_unknown", true}});
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit(std::chrono::seconds(10));
  daemon.reset();
  ASSERT_TRUE(uploading) << "the upload never started";
  EXPECT_EQ(rotate["error"].value("code", ""), "busy") << rotate.dump();
  EXPECT_EQ(rotate["error"].value("message", ""), "Copy operations are still active");
  EXPECT_EQ(file_sha(source), original);

  auto again = start();
  ASSERT_TRUE(again);
  daemon.emplace(std::move(*again));
  const json status = result("transfers.get", {{"id", op}});
  EXPECT_EQ(status.value("state", ""), "unknown") << status.dump();
  EXPECT_EQ(status.value("error_code", ""), "result_unknown");
  EXPECT_EQ(status.value("error", ""), std::string(core::service::file_copies::kPreviousRuntime));
  EXPECT_EQ(error("file_copies.delete", {{"id", id}}).value("code", ""), "busy");
  // The source still has the old content: the outcome stays open.
  const json open = error("file_copies.result", {{"id", id}});
  EXPECT_EQ(open.value("code", ""), "result_unknown");
  EXPECT_EQ(open.value("message", ""),
            "Result unknown. Keep the local copy and verify the destination before retrying.");
  EXPECT_EQ(result("file_copies.get", {{"id", id}}).value("pending_return", false), true);
  // Once the source holds the snapshot's bytes, the result settles.
  fs::path snapshot;
  for (const auto& e : fs::directory_iterator(working.parent_path()))
    if (e.path().filename().string().starts_with(".upload-")) snapshot = e.path();
  ASSERT_FALSE(snapshot.empty());
  fs::copy_file(snapshot, source, fs::copy_options::overwrite_existing);
  const json settled_record = result("file_copies.result", {{"id", id}});
  EXPECT_EQ(settled_record.value("returned_revision", ""), edited) << settled_record.dump();
  EXPECT_TRUE(settled_record["pending"].is_null());
  EXPECT_FALSE(fs::exists(snapshot));

  // The rotation retires the old namespace.
  EXPECT_EQ(result("files.return_copy.rotate", {{"confirm_unknown", true}}).value("epoch", "").size(), 36u);
  const json expired = error("transfers.get", {{"id", op}});
  EXPECT_EQ(expired.value("code", ""), "result_expired");
  EXPECT_EQ(expired.value("message", ""), "Transfer result is unavailable");
  EXPECT_EQ(result("file_copies.delete", {{"id", id}}), json(true));
}

}  // namespace
}  // namespace tarno::daemon::testing
