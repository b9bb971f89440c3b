// The agent-file registry and records without a core: the strict request
// reader, the name rules, the receipt records, ticket views, expiry on a
// controllable clock, revocation and the settling of an activation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/text/utf8.hpp"

namespace {

namespace af = tarno::core::agent_files;
using tarno::json::Value;

// Rows check acceptance only; the two requests after the loop check which field each value lands
// in.
TEST(AgentFileRequest, ReadsStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Exactly one of `name` and `path` must be given, unknown keys are refused, and values are not
  // converted: "true" is no boolean and 1.5 no size. An array is read by position, and one cut off
  // after two items is refused.
  const Case cases[] = {
      {R"({"target_id":"h","name":"/a","request_id":"r"})", true},
      {R"({"target_id":"h","path":"/a","request_id":"r","size":3,"sha256":"x","overwrite":true})", true},
      {R"({"target_id":"h","name":"/a","path":"/a","request_id":"r"})", false},
      {R"({"target_id":"h","name":"/a","request_id":"r","extra":1})", false},
      {R"({"target_id":"h","request_id":"r"})", false},
      {R"({"target_id":"h","name":"/a","request_id":"r","size":-1})", false},
      {R"({"target_id":"h","name":"/a","request_id":"r","size":1.5})", false},
      {R"({"target_id":"h","name":"/a","request_id":"r","overwrite":"true"})", false},
      {R"({"target_id":1,"name":"/a","request_id":"r"})", false},
      {R"(["h","/a","r",3,"x",false])", true},
      {R"(["h","/a"])", false},
      {R"("h")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(af::read_file_request(Value::parse(c.text)).has_value(), c.ok);
  }
  // `path` is another spelling of `name`: both end in the same field.
  auto from_path = af::read_file_request(Value::parse(R"({"target_id":"h","path":"/p","request_id":"r"})"));
  ASSERT_TRUE(from_path);
  EXPECT_EQ(from_path->name, "/p");
  auto array = af::read_file_request(Value::parse(R"(["h","/a","r",3,"x",true])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (af::FileRequest{"h", "/a", "r", 3, "x", true}));
}

TEST(AgentFileRecords, FingerprintsAndReceipts) {
  const af::FileRequest request{"h", "/d/f", "r", std::nullopt, std::nullopt, false};
  const af::RemoteFileTarget target{"h", "/d", "route"};
  // The exact text that is hashed: target, then request, with sorted keys, no spaces, and absent
  // size and digest written as null. A change in any of these would give the same request a
  // different fingerprint.
  const std::string text =
      R"([{"directory":"/d","host_id":"h","route":"route"},{"name":"/d/f","overwrite":false,"request_id":"r","sha256":null,"size":null,"target_id":"h"}])";
  EXPECT_EQ(af::publication_fingerprint(target, request), af::sha256_hex(text));
  af::FileRequest replacing = request;
  replacing.overwrite = true;
  EXPECT_NE(af::publication_fingerprint(target, replacing), af::publication_fingerprint(target, request));
  // The key is built from the grant and the request id alone, so the same id reused for another
  // file meets the same record. The fingerprint is what tells the two apart.
  EXPECT_EQ(af::publication_key("g", request), tarno::core::permissions::hash_token("g:r"));

  const af::Publication receipt{"id", "fp", true};
  // Keys are written in this fixed order, not sorted as in the fingerprint. Reading is looser than
  // for requests: an extra key is tolerated, but a missing `completed` is not.
  EXPECT_EQ(af::write_publication(receipt), R"({"id":"id","fingerprint":"fp","completed":true})");
  EXPECT_TRUE(af::read_publication(R"({"id":"a","fingerprint":"b","completed":false,"more":1})"));
  EXPECT_FALSE(af::read_publication(R"({"id":"a","fingerprint":"b"})"));
}

TEST(AgentFileNames, Rules) {
  EXPECT_TRUE(af::file_name(std::string(255, 'a')));
  EXPECT_FALSE(af::file_name(std::string(256, 'a')));
  // "\xC2\x85" is the control character U+0085 in UTF-8, refused like the tab. The last name has
  // only ordinary characters and is refused for its prefix.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "\xC2\x85", ".agent-upload.tarno-x"})
    EXPECT_FALSE(af::file_name(bad)) << bad;
  EXPECT_TRUE(af::directory("/"));
  EXPECT_TRUE(af::directory("/a/b"));
  for (const char* bad : {"", "a", "/a/", "//a", "/a//b", "/a/../b"}) EXPECT_FALSE(af::directory(bad)) << bad;
  // The parent of a file directly under the root stays "/" and does not become empty.
  auto root = af::split_remote_file("/f");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->first, "/");
  EXPECT_EQ(root->second, "f");
  EXPECT_FALSE(af::split_remote_file("/d/"));
  EXPECT_FALSE(af::split_remote_file("d/f"));
  // Trailing slashes of the directory are dropped before joining, so "/d//" and "f" give a single
  // separator.
  EXPECT_EQ(af::path_in("/d//", "f"), "/d/f");
  EXPECT_TRUE(af::sha256_text(std::string(64, 'a')));
  EXPECT_FALSE(af::sha256_text(std::string(64, 'A')));
  EXPECT_FALSE(af::sha256_text(std::string(63, 'a')));
  EXPECT_TRUE(af::request_id(std::string(128, 'r')));
  EXPECT_FALSE(af::request_id(std::string(129, 'r')));
  EXPECT_FALSE(af::request_id(""));
  EXPECT_TRUE(tarno::text::utf8::valid("Host caf\xC3\xA9"));
  EXPECT_FALSE(tarno::text::utf8::valid("\xC3"));
  // The three bytes would encode the surrogate U+D800, which UTF-8 does not allow, though they
  // have the shape of a valid sequence.
  EXPECT_FALSE(tarno::text::utf8::valid("\xED\xA0\x80"));
}

// Puts a ticket straight into the registry, in its default state ready. The id comes from the
// current count, so the first ends in 100000000000 and the next in 100000000001; emplace would
// ignore a repeated id.
std::shared_ptr<af::Ticket> ticket(af::AgentFiles& files, std::string owner, af::Clock::time_point now) {
  auto t = std::make_shared<af::Ticket>();
  t->id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + files.tickets.size());
  t->owner = std::move(owner);
  t->data_token = std::string(32, 'a');
  t->expires_at = now + af::kTicketLife;
  std::lock_guard lock(files.tickets_mutex);
  files.tickets.emplace(t->id, t);
  return t;
}

TEST(AgentFileTickets, ExpireOnTheRegistryClockAndRevokeByGrant) {
  af::Clock::time_point now{};
  af::AgentFiles files([&] { return now; });
  auto mine = ticket(files, "g", now);
  auto other = ticket(files, "h", now);
  // The remaining seconds are computed from the `now` passed in, not from the registry's clock.
  auto view = mine->result(true, 4242, now);
  EXPECT_EQ(view["url"], "http://127.0.0.1:4242/agent-files/" + mine->id);
  EXPECT_EQ(view["expires_in_seconds"], 900);
  EXPECT_EQ(view["method"], "PUT");

  // One second before the end the ticket is live with 1 s to show; at the end itself it is not.
  now += af::kTicketLife - std::chrono::seconds(1);
  EXPECT_TRUE(files.live(mine->id));
  EXPECT_EQ(mine->result(true, 1, now)["expires_in_seconds"], 1);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(files.live(mine->id));
  {
    // prune_locked leaves the locking to its caller. Both tickets were issued at the same time, so
    // both go.
    std::lock_guard lock(files.tickets_mutex);
    files.prune_locked(now);
    EXPECT_TRUE(files.tickets.empty());
  }

  // The clock can be set back because the map is empty, which also lets the helper start its ids
  // over.
  now = {};
  auto running = ticket(files, "g", now);
  auto publishing = ticket(files, "g", now);
  auto kept = ticket(files, "h", now);
  running->state = af::State::running;
  publishing->state = af::State::publishing;
  // Of the revoked grant's tickets only the running one is cancelled. One already publishing keeps
  // its state and its token, and another grant's ticket is untouched.
  files.revoke("g");
  EXPECT_EQ(running->current(), af::State::cancelled);
  EXPECT_TRUE(running->cancel.is_cancelled());
  EXPECT_EQ(publishing->current(), af::State::publishing);
  EXPECT_FALSE(publishing->cancel.is_cancelled());
  EXPECT_EQ(kept->current(), af::State::ready);
  (void)other;
}

TEST(AgentFileTickets, AnActivationSettlesItsTicket) {
  af::AgentFiles files;
  struct Case {
    af::State before;
    bool cancelled;
    bool completed;
    af::State after;
  };
  // Without complete(), a running ticket fails or counts as cancelled by its token, while a
  // publishing one ends as outcome_unknown, since the publication may or may not have taken
  // effect. complete() wins from either state.
  const Case cases[] = {
      {af::State::running, false, false, af::State::failed},
      {af::State::running, true, false, af::State::cancelled},
      {af::State::publishing, false, false, af::State::outcome_unknown},
      {af::State::running, false, true, af::State::completed},
      {af::State::publishing, false, true, af::State::completed},
  };
  for (const auto& c : cases) {
    auto t = ticket(files, "g", af::Clock::now());
    t->state = c.before;
    if (c.cancelled) t->cancel.cancel();
    {
      // The ticket settles when `active` leaves this scope, so the state is read only after the
      // closing brace.
      af::Active active(t, *files.streams->try_acquire());
      if (c.completed) active.complete();
    }
    EXPECT_EQ(t->current(), c.after);
  }
  // The permits came back.
  std::vector<tarno::kernel::Permit> permits;
  // Holds every permit at once: had an activation above kept its own, one of these would be
  // missing. The next request must then be refused.
  for (std::size_t i = 0; i < af::kStreams; ++i) permits.push_back(*files.streams->try_acquire());
  EXPECT_FALSE(files.streams->try_acquire());
}

}  // namespace
