// The account profile commands: read, change, set or remove the picture,
// and the security page's address. The signed-in account is the bound
// replica's, else the pending sign-in's; every answer but the security
// page is the profile as stored here after the request.
#include "tarno/core/service/cloud_profile.hpp"

#include "account.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service {

namespace asio = boost::asio;
namespace oauth = cloud::oauth;
namespace profile = cloud::profile;
using cloud::Replica;
using protocol::RpcError;

namespace {

using Answer = std::expected<json::Value, RpcError>;

// The checked form of a request's parameters. Revision and avatar stay optional because a plain
// read needs neither; exchange refuses the methods that lack what they need.
struct Input {
  cloud::Uuid account_id;
  std::optional<std::int64_t> revision;
  json::Value edit;
  std::optional<std::string> avatar;
};

// Returns nothing on the first malformed member, which cloud_profile answers with
// "invalid_profile" before any store or network work. A null revision or avatar counts as absent.
std::optional<Input> read_input(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  Input in;
  const auto id = params.find("account_id");
  if (id == params.end() || !id->is_string()) return std::nullopt;
  auto parsed = cloud::Uuid::parse(id->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  in.account_id = *parsed;
  if (const auto r = params.find("revision"); r != params.end() && !r->is_null()) {
    if (r->is_number_unsigned()) {
      // An unsigned value above the signed range is refused, not wrapped: 9223372036854775808
      // would otherwise become a negative revision.
      if (r->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      in.revision = static_cast<std::int64_t>(r->get<std::uint64_t>());
    } else if (r->is_number_integer()) {
      // Negative integers arrive here and are kept; exchange later refuses a revision below 1 for
      // the methods that change something.
      in.revision = r->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  // The edit is taken as it stands, without a check of its shape; a save sends it on as the
  // request body.
  if (const auto e = params.find("edit"); e != params.end()) in.edit = *e;
  if (const auto a = params.find("avatar"); a != params.end() && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    in.avatar = a->get<std::string>();
  }
  return in;
}

// The signed-in account: the replica's when there is one, else the pending
// sign-in's.
struct SignedIn {
  // After signed_in succeeds exactly one of the two is set, and a replica is known to have its
  // oauth member. account() relies on both and checks neither.
  std::optional<Replica> replica;
  std::optional<oauth::Enrollment> pending;
  const oauth::Account& account() const { return replica ? *replica->oauth : pending->account; }
};

// Finds the account this request may act for. Each failure gives the same "profile_unavailable",
// whether the store failed, nobody is signed in, the tokens do not load or the account differs.
asio::awaitable<std::expected<SignedIn, RpcError>> signed_in(Core& core, const cloud::Uuid& account_id) {
  const auto unavailable = std::unexpected(profile::error("profile_unavailable"));
  auto reading = blocking::database([&core] { return storage::cloud::read_replica(core.store()); });
  auto replica = co_await std::move(reading);
  if (!replica) co_return unavailable;
  SignedIn out;
  if (!*replica) {
    auto finding = account::pending_cloud_login(core);
    auto pending = co_await std::move(finding);
    if (!pending || !*pending) co_return unavailable;
    out.pending = std::move(**pending);
  } else {
    const Replica& r = **replica;
    if (r.remote_signed_out || !r.oauth) co_return unavailable;
    // The task gets its own copy of the replica, since the original is moved into the result
    // further down.
    auto loading = blocking::run([r] { return oauth::Tokens::load(r).has_value(); });
    auto loaded = co_await std::move(loading);
    if (!loaded || !*loaded) co_return unavailable;
    out.replica = std::move(**replica);
  }
  // The caller names the account it means. If another one is signed in by now, the request stops
  // here and does not act on the wrong profile.
  const auto& id = out.account().account_id;
  if (!id || *id != account_id) co_return unavailable;
  co_return out;
}

// Opens the connection for either kind of sign-in. A bound replica uses the shared
// cloud_connection; a pending sign-in is refreshed first, and its client, service address and
// access token are put together here.
asio::awaitable<std::expected<CloudConnection, RpcError>> connect(Core& core, SignedIn& who) {
  const auto unavailable = std::unexpected(profile::error("profile_unavailable"));
  if (who.replica) {
    auto opening = cloud_connection(core, *who.replica);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unavailable;
    co_return std::move(*opened);
  }
  // The pending sign-in is moved out and replaced only when the refresh succeeds. After a failure
  // its content must not be used, which is why still_signed_in looks the pending sign-in up again.
  auto refreshing = account::refresh_pending_cloud_login(core, std::move(*who.pending));
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return unavailable;
  who.pending = std::move(*fresh);
  auto making = blocking::database([&core] { return cloud_http(core); });
  auto client = co_await std::move(making);
  if (!client || !*client) co_return unavailable;
  auto base = oauth::service(who.pending->account.profile);
  if (!base) co_return unavailable;
  co_return CloudConnection{std::move(*client), std::move(*base), platform::SecretBuffer(who.pending->tokens.access)};
}

std::string bearer(const CloudConnection& connection) {
  std::string out = "Bearer ";
  out.append(connection.token.view());
  return out;
}

// An entity tag: the revision in decimal between double quotes.
std::string entity_tag(std::int64_t revision) {
  std::string out = "\"";
  out.append(std::to_string(revision));
  out.push_back('"');
  return out;
}

// The service reported this device removed: the replica signs out, or the
// pending sign-in and the stored copy go. Failures change nothing of the
// answer.
asio::awaitable<void> removed_device(Core& core) {
  // The task yields true only when a replica was found and signed out. With any other result, a
  // failed task included, the pending sign-in is cleared afterwards.
  auto clearing = blocking::database([&core]() -> std::expected<bool, std::string> {
    auto replica = storage::cloud::read_replica(core.store());
    if (replica && *replica) {
      (void)sign_out_removed_device(core, std::move(**replica));
      return true;
    }
    (void)core.store().remove(profile::kLocalKind, profile::kStoredId);
    return false;
  });
  auto cleared = co_await std::move(clearing);
  if (!cleared || !*cleared) {
    auto forgetting = account::clear_pending_cloud_login(core);
    (void)co_await std::move(forgetting);
  }
}

// Talks to the account's issuer through the account client; only the access token is taken from
// the connection. The path starts with a slash, so it replaces any path the issuer's address has.
asio::awaitable<Answer> security(Core& core, const oauth::Account& account, const CloudConnection& connection) {
  const auto unavailable = std::unexpected(profile::error("profile_unavailable"));
  auto issuer = cloud::Url::parse(account.profile.issuer);
  if (!issuer) co_return unavailable;
  auto launch = issuer->join("/account/security/launch");
  if (!launch) co_return unavailable;
  cloud::http::Request request;
  request.method = "POST";
  request.url = std::move(*launch);
  request.headers.push_back({"Authorization", bearer(connection), true});
  request.headers.push_back({"content-length", "0"});
  auto sending = core.cloud->account_client->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer || answer->status < 200 || answer->status > 299) co_return unavailable;
  // The answer's body is turned into an address together with the issuer; a body that yields no
  // page is treated like a failed request.
  auto page = profile::security_page(*issuer, answer->body);
  if (!page) co_return unavailable;
  co_return json::Value{{"url", page->text()}};
}

// Steps from the connection on; "profile_unavailable" here lets a read
// fall back to the stored copy.
asio::awaitable<Answer> exchange(Core& core, const std::string& method, const Input& in, SignedIn& who,
                                 const std::optional<profile::CachedProfile>& stored) {
  const auto fail = [](std::string_view code) -> Answer { return std::unexpected(profile::error(code)); };
  // The order is: connect, build and check the request, send it, map the status to an error code,
  // check the account, complete the picture, store the copy, answer. Nothing is stored unless all
  // the checks before it pass.
  auto connecting = connect(core, who);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Leaves before the profile addresses are built, as this method goes to the issuer and returns a
  // page address, not a profile.
  if (method == "sync.profile.security") {
    auto launching = security(core, who.account(), *connection);
    co_return co_await std::move(launching);
  }
  auto avatar_url = connection->base.join("v2/me/avatar");
  auto profile_url = connection->base.join("v2/me/profile");
  if (!avatar_url || !profile_url) co_return fail("profile_unavailable");
  cloud::http::Request request;
  if (method == "sync.profile.get") {
    request.url = *profile_url;
  } else if (method == "sync.profile.save") {
    request.method = "PATCH";
    request.url = *profile_url;
    request.body = json::write(in.edit);
    request.headers.push_back({"Content-Type", "application/json"});
  } else if (method == "sync.profile.avatar.set") {
    // A missing picture and one that does not decode are both refused here, before anything is
    // sent.
    if (!in.avatar) co_return fail("invalid_profile");
    auto picture = profile::decode_avatar(*in.avatar);
    if (!picture) co_return fail("invalid_profile");
    request.method = "PUT";
    request.url = *avatar_url;
    request.body.assign(picture->begin(), picture->end());
  } else if (method == "sync.profile.avatar.remove") {
    request.method = "DELETE";
    request.url = *avatar_url;
  } else {
    co_return fail("invalid_profile");
  }
  // Kept in a variable of its own because the request is moved away on sending, and the picture
  // download below needs the same header.
  const std::string authorization = bearer(*connection);
  request.headers.push_back({"Authorization", authorization, true});
  if (method != "sync.profile.get") {
    // A change must name the revision it was based on. Missing, 0 and -5 are all refused without a
    // request.
    if (!in.revision || *in.revision < 1) co_return fail("invalid_profile");
    // Makes the change conditional: revision 7 goes out as "7" with its quotes, and a 412 answer,
    // handled below, means that the profile has moved on since.
    request.headers.push_back({"if-match", entity_tag(*in.revision)});
  }
  auto sending = connection->client->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail("profile_unavailable");
  const unsigned status = answer->status;
  // The codes decide what a read does next. Only "profile_unavailable" lets it fall back to the
  // stored copy, so a refusal (401, 403) or a removed device (423) reaches the user as an error,
  // while a 503 can still be answered offline.
  if (status == 401 || status == 403) co_return fail("profile_denied");
  // The local sign-out is completed before the answer is given, so the caller does not see
  // "profile_signed_out" while the clean-up is still running.
  if (status == 423) {
    auto signing_out = removed_device(core);
    co_await std::move(signing_out);
    co_return fail("profile_signed_out");
  }
  if (status == 409) co_return fail(profile::conflict_code(answer->body));
  if (status == 412) co_return fail("profile_revision_mismatch");
  if (status == 422) co_return fail("invalid_profile");
  if (status < 200 || status > 299) co_return fail("profile_unavailable");
  auto received = profile::read_answer(answer->body);
  if (!received) co_return fail("profile_unavailable");
  // A profile of another account is turned away before it can overwrite the stored copy.
  if (received->account_id != in.account_id) co_return fail("profile_denied");

  std::optional<std::string> picture;
  if (received->avatar_id) {
    // The picture is downloaded only when needed: the same avatar id with a stored picture reuses
    // that picture. The same id without one downloads again.
    if (stored && stored->avatar_id == received->avatar_id && stored->avatar) {
      picture = stored->avatar;
    } else {
      cloud::http::Request fetch;
      fetch.url = *avatar_url;
      fetch.headers.push_back({"Authorization", authorization, true});
      fetch.body_limit = profile::kAvatarDownloadLimit;
      auto fetching = connection->client->send(std::move(fetch));
      auto fetched = co_await std::move(fetching);
      // A failed download does not fail the request. The profile is stored without its picture,
      // and the next exchange finds none stored and tries again.
      if (fetched) picture = profile::avatar_picture(*received, *fetched);
    }
  }
  profile::CachedProfile copy{received->account_id,
                              received->revision,
                              std::move(received->display_name),
                              std::move(received->handle),
                              received->avatar_id,
                              std::move(picture),
                              false};
  // The task takes a copy because the same value is turned into the answer afterwards. The profile
  // is answered only once it has been stored.
  auto storing =
      blocking::database([&core, copy] { return core.store().put(profile::kLocalKind, profile::kStoredId, copy); });
  if (auto stored_now = co_await std::move(storing); !stored_now) co_return fail("profile_unavailable");
  co_return json::to_value(copy);
}

// Whether this device is still signed in, for the offline answer.
asio::awaitable<bool> still_signed_in(Core& core, const SignedIn& who) {
  // Asks the stored state anew and does not rely on what signed_in found, since the sign-in may
  // have ended while the exchange was running.
  if (!who.replica) {
    auto finding = account::pending_cloud_login(core);
    auto pending = co_await std::move(finding);
    co_return pending&&* pending;
  }
  auto loading = blocking::run([r = *who.replica] { return oauth::Tokens::load(r).has_value(); });
  auto loaded = co_await std::move(loading);
  // All three must hold: the task ran, the tokens loaded, and the cloud status does not ask for a
  // new sign-in. A failed task counts as signed out.
  co_return loaded&&* loaded&& core.cloud->status() != "reauth_required";
}

}  // namespace

// There is one stored copy, under a fixed id, so it may belong to an earlier account; the account
// check keeps that one from being shown. A failed read, no copy and unreadable text all give
// nothing. It reads the store directly, so coroutines call it inside a blocking task.
std::optional<profile::CachedProfile> cached_profile(Core& core, const cloud::Uuid& account_id) {
  auto text = core.store().get_text(profile::kLocalKind, profile::kStoredId);
  if (!text || !*text) return std::nullopt;
  auto copy = json::read_text<profile::CachedProfile>(**text);
  if (!copy || copy->account_id != account_id) return std::nullopt;
  return std::move(*copy);
}

// Method and params are taken by value, so this coroutine owns them while exchange works on
// references to them across its waits.
asio::awaitable<CloudResult> cloud_profile(Core& core, std::string method, json::Value params) {
  auto in = read_input(params);
  if (!in) co_return std::unexpected(profile::error("invalid_profile"));
  auto finding = signed_in(core, in->account_id);
  auto who = co_await std::move(finding);
  if (!who) co_return std::unexpected(std::move(who.error()));
  // The stored copy is read before the exchange, which uses it to save a picture download and may
  // then replace it. A failed read counts as no copy.
  auto reading = blocking::database([&core, id = in->account_id] { return cached_profile(core, id); });
  auto read = co_await std::move(reading);
  std::optional<profile::CachedProfile> stored;
  if (read) stored = std::move(*read);
  auto exchanging = exchange(core, method, *in, *who, stored);
  auto answer = co_await std::move(exchanging);
  // Only a read that ended in "profile_unavailable" goes on from here. A failed change is always
  // reported, because an old profile in its place would look like success.
  if (answer || method != "sync.profile.get" || answer.error().code != "profile_unavailable") co_return answer;
  auto checking = still_signed_in(core, *who);
  // Being signed out outweighs the stored copy: it is not shown even if there is one.
  if (!co_await std::move(checking)) co_return std::unexpected(profile::error("profile_signed_out"));
  if (!stored) co_return answer;
  // Marks only the value being returned; the copy in the store is not rewritten.
  stored->offline = true;
  co_return json::to_value(*stored);
}

}  // namespace tarno::core::service
