/*
 * Turns the JSON arguments of the Redis actions into typed values, one struct per argument shape.
 * The reader and the schema both work from the field list in json_record, a hidden friend found
 * through json::tag<T>, so a member missing from that list is unknown to both. Some records nest
 * other types: a protocol profile, a list of RedisStreamData, a ListEnd or an Encoding, and such
 * an inner type needs a JSON definition of its own. Fields are described one at a time, so rules
 * between members, such as two that exclude each other, are not expressed here.
 */
#pragma once
// The argument records of the Redis actions: profiles, sessions, keys,
// strings, collections, lists, publish/subscribe and streams. Like every
// record they check member names and JSON types only; whether a session,
// key, stream or subscription exists, base64 forms, the meaning of the free
// strings and the bounds of pages belong to the core methods.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/mcp/catalog/arguments.hpp"
#include "tarno/protocol/redis.hpp"

namespace tarno::mcp::catalog::arguments {

// The end of a list a push or pop works on.
enum class ListEnd { head, tail };
// A free function, because an enum cannot hold a friend. It has to stay in the namespace of
// ListEnd, where lookup through json::tag<ListEnd> finds it.
constexpr auto json_enum(json::tag<ListEnd>) {
  using enum ListEnd;
  // The strings are the words used in the JSON, independent of the enumerator names: renaming tail
  // in C++ would leave "tail" for callers. A new enumerator needs a pair here, or it has no JSON
  // word.
  return json::enumeration<ListEnd>("ListEnd", {{head, "head"}, {tail, "tail"}});
}

struct RedisProfileSave {
  // Read through the JSON definition of the profile type itself, so a member added or renamed in
  // the protocol header changes the arguments of this action too.
  protocol::redis::RedisProfile profile;
  // Optional here, while LogSourceEdit requires its expected_revision; a save that names no
  // revision passes the record.
  std::optional<std::string> expected_revision;
  // The password and the key are siblings of profile in the JSON, not members inside it. Not sent
  // (nullopt) and sent as an empty string remain distinct, so a reader of this record should test
  // for presence before looking at the text.
  std::optional<std::string> password;
  std::optional<std::string> client_key_pem;
  friend constexpr auto json_record(json::tag<RedisProfileSave>) {
    return json::record<RedisProfileSave>("RedisProfileSave", json::field("profile", &RedisProfileSave::profile),
                                          json::field("expected_revision", &RedisProfileSave::expected_revision),
                                          json::field("password", &RedisProfileSave::password),
                                          json::field("client_key_pem", &RedisProfileSave::client_key_pem));
  }
};

struct RedisOpen {
  std::string profile_id;
  // The type sets the only limit here: 4294967295 fits, 4294967296 does not. A number such as 99
  // passes whether or not the server has that database.
  std::optional<std::uint32_t> database;
  friend constexpr auto json_record(json::tag<RedisOpen>) {
    return json::record<RedisOpen>("RedisOpen", json::field("profile_id", &RedisOpen::profile_id),
                                   json::field("database", &RedisOpen::database));
  }
};

// The name has no Redis prefix, yet the namespace is shared with the other argument headers, so a
// second Toggle in one of them would clash wherever both are included.
struct Toggle {
  std::string id;
  // Not optional: the caller names the state it wants, and leaving the member out is an error
  // rather than a request to flip the current state.
  bool enabled;
  friend constexpr auto json_record(json::tag<Toggle>) {
    return json::record<Toggle>("Toggle", json::field("id", &Toggle::id), json::field("enabled", &Toggle::enabled));
  }
};

// The paging members are not tied together: {"id":"a","more":true} passes without scan_id or
// after. mode and kind are plain strings, so a word nobody knows gets through this check as well.
struct RedisKeys {
  std::string id;
  std::optional<std::string> query;
  std::optional<std::string> mode;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> limit;
  std::optional<bool> more;
  std::optional<std::string> scan_id;
  std::optional<std::uint64_t> after;
  friend constexpr auto json_record(json::tag<RedisKeys>) {
    // limit and after are uint64 members declared as json::usize. The type given to as() repeats
    // the std::optional of the member; the two have to change together if a member becomes
    // required.
    return json::record<RedisKeys>("RedisKeys", json::field("id", &RedisKeys::id),
                                   json::field("query", &RedisKeys::query), json::field("mode", &RedisKeys::mode),
                                   json::field("kind", &RedisKeys::kind),
                                   json::field("limit", &RedisKeys::limit).as<std::optional<json::usize>>(),
                                   json::field("more", &RedisKeys::more), json::field("scan_id", &RedisKeys::scan_id),
                                   json::field("after", &RedisKeys::after).as<std::optional<json::usize>>());
  }
};

// Both strings must be present, but an empty key is still a string and passes.
struct RedisKey {
  std::string id;
  std::string key;
  friend constexpr auto json_record(json::tag<RedisKey>) {
    return json::record<RedisKey>("RedisKey", json::field("id", &RedisKey::id), json::field("key", &RedisKey::key));
  }
};

struct RedisString {
  std::string id;
  std::string key;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // A type of its own rather than a string, so the accepted words come from the JSON definition of
  // Encoding and not from this record.
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<RedisString>) {
    return json::record<RedisString>("RedisString", json::field("id", &RedisString::id),
                                     json::field("key", &RedisString::key),
                                     json::field("offset", &RedisString::offset).as<std::optional<json::usize>>(),
                                     json::field("limit", &RedisString::limit).as<std::optional<json::usize>>(),
                                     json::field("encoding", &RedisString::encoding));
  }
};

struct RedisSave {
  std::string id;
  std::string key;
  std::string value;
  // nullopt means that no expectation was sent, while "" is an expectation of an empty value. Code
  // that folds the two together loses that difference.
  std::optional<std::string> expected;
  // create and expected are not treated as alternatives: both, either or neither may be present.
  std::optional<bool> create;
  // The member has the same name as the json namespace. The json:: prefixes in the friend below
  // still work, because lookup of a name before :: ignores data members; a bare json inside the
  // struct would mean this flag.
  std::optional<bool> json;
  friend constexpr auto json_record(json::tag<RedisSave>) {
    return json::record<RedisSave>("RedisSave", json::field("id", &RedisSave::id), json::field("key", &RedisSave::key),
                                   json::field("value", &RedisSave::value),
                                   json::field("expected", &RedisSave::expected),
                                   json::field("create", &RedisSave::create), json::field("json", &RedisSave::json));
  }
};

// seconds and milliseconds are independent and are not converted into each other. With
// "seconds":60 and "milliseconds":500 the record holds 60 and 500 side by side, and with neither
// it still passes.
struct RedisTtl {
  std::string id;
  std::string key;
  std::optional<std::uint64_t> seconds;
  std::optional<std::uint64_t> milliseconds;
  friend constexpr auto json_record(json::tag<RedisTtl>) {
    return json::record<RedisTtl>("RedisTtl", json::field("id", &RedisTtl::id), json::field("key", &RedisTtl::key),
                                  json::field("seconds", &RedisTtl::seconds),
                                  json::field("milliseconds", &RedisTtl::milliseconds));
  }
};

struct RedisCollectionList {
  std::string id;
  std::string key;
  // A string, unlike the two numeric offsets: "0" has the right type and a bare 0 does not. As
  // text, a 64-bit number keeps all its digits, where a JSON reader based on doubles may round
  // above 9007199254740992.
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> page_offset;
  std::optional<std::uint64_t> row_offset;
  std::optional<std::string> query;
  friend constexpr auto json_record(json::tag<RedisCollectionList>) {
    return json::record<RedisCollectionList>(
        "RedisCollectionList", json::field("id", &RedisCollectionList::id),
        json::field("key", &RedisCollectionList::key), json::field("cursor", &RedisCollectionList::cursor),
        json::field("page_offset", &RedisCollectionList::page_offset),
        json::field("row_offset", &RedisCollectionList::row_offset), json::field("query", &RedisCollectionList::query));
  }
};

// cursor, page_offset and query match the members of RedisCollectionList, but the row is called
// row here and row_offset there, so the members of a listing call cannot be copied over unchanged.
struct RedisCollectionValue {
  std::string id;
  std::string key;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> page_offset;
  std::optional<std::uint64_t> row;
  std::optional<std::string> query;
  std::optional<std::uint64_t> index;
  std::optional<std::string> part;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // A plain string here, where RedisString uses Encoding; the record therefore lets any word
  // through and a bad one is not caught at this stage.
  std::optional<std::string> encoding;
  std::optional<std::string> expected_revision;
  friend constexpr auto json_record(json::tag<RedisCollectionValue>) {
    // Only row is declared as json::usize. index, offset and limit keep their uint64 type, unlike
    // offset and limit in RedisString.
    return json::record<RedisCollectionValue>(
        "RedisCollectionValue", json::field("id", &RedisCollectionValue::id),
        json::field("key", &RedisCollectionValue::key), json::field("cursor", &RedisCollectionValue::cursor),
        json::field("page_offset", &RedisCollectionValue::page_offset),
        json::field("row", &RedisCollectionValue::row).as<std::optional<json::usize>>(),
        json::field("query", &RedisCollectionValue::query), json::field("index", &RedisCollectionValue::index),
        json::field("part", &RedisCollectionValue::part), json::field("offset", &RedisCollectionValue::offset),
        json::field("limit", &RedisCollectionValue::limit), json::field("encoding", &RedisCollectionValue::encoding),
        json::field("expected_revision", &RedisCollectionValue::expected_revision));
  }
};

struct RedisListPush {
  std::string id;
  std::string key;
  // Required, so a push that names no end is refused. Without that rule a value-initialized record
  // would silently mean head, the enumerator with value 0.
  ListEnd end;
  std::string value;
  friend constexpr auto json_record(json::tag<RedisListPush>) {
    return json::record<RedisListPush>("RedisListPush", json::field("id", &RedisListPush::id),
                                       json::field("key", &RedisListPush::key), json::field("end", &RedisListPush::end),
                                       json::field("value", &RedisListPush::value));
  }
};

// The members of RedisListPush without value. There is no count, so the object has no way to ask
// for several elements.
struct RedisListPop {
  std::string id;
  std::string key;
  ListEnd end;
  friend constexpr auto json_record(json::tag<RedisListPop>) {
    return json::record<RedisListPop>("RedisListPop", json::field("id", &RedisListPop::id),
                                      json::field("key", &RedisListPop::key), json::field("end", &RedisListPop::end));
  }
};

struct RedisSubscribe {
  std::string id;
  std::string channel;
  // Testing the optional itself asks whether the flag was sent, not whether it is true: an
  // optional that holds false still converts to true. Use value_or(false) or look at the value.
  std::optional<bool> pattern;
  friend constexpr auto json_record(json::tag<RedisSubscribe>) {
    return json::record<RedisSubscribe>("RedisSubscribe", json::field("id", &RedisSubscribe::id),
                                        json::field("channel", &RedisSubscribe::channel),
                                        json::field("pattern", &RedisSubscribe::pattern));
  }
};

struct RedisSubscriptionPoll {
  std::string id;
  std::string subscription_id;
  // Absent and 0 stay distinct here, whereas after in LogRead turns a missing member into 0.
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<RedisSubscriptionPoll>) {
    return json::record<RedisSubscriptionPoll>(
        "RedisSubscriptionPoll", json::field("id", &RedisSubscriptionPoll::id),
        json::field("subscription_id", &RedisSubscriptionPoll::subscription_id),
        json::field("after", &RedisSubscriptionPoll::after),
        json::field("limit", &RedisSubscriptionPoll::limit).as<std::optional<json::usize>>());
  }
};

struct RedisMessage {
  std::string id;
  std::string subscription_id;
  // Required and without a default; 0 is a valid number for the type, so it cannot serve as a mark
  // for a missing sequence.
  std::uint64_t sequence;
  // offset, limit and encoding have the same types and the same json::usize declarations as in
  // RedisString and RedisStreamField; a change to one of the three records probably belongs in the
  // others.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<RedisMessage>) {
    return json::record<RedisMessage>("RedisMessage", json::field("id", &RedisMessage::id),
                                      json::field("subscription_id", &RedisMessage::subscription_id),
                                      json::field("sequence", &RedisMessage::sequence),
                                      json::field("offset", &RedisMessage::offset).as<std::optional<json::usize>>(),
                                      json::field("limit", &RedisMessage::limit).as<std::optional<json::usize>>(),
                                      json::field("encoding", &RedisMessage::encoding));
  }
};

struct RedisPublish {
  std::string id;
  std::string channel;
  // Sent without an encoding member, unlike the request in RedisMessage, so the object cannot say
  // that the text is in any special form.
  std::string value;
  friend constexpr auto json_record(json::tag<RedisPublish>) {
    return json::record<RedisPublish>("RedisPublish", json::field("id", &RedisPublish::id),
                                      json::field("channel", &RedisPublish::channel),
                                      json::field("value", &RedisPublish::value));
  }
};

struct RedisStreamHistory {
  std::string id;
  std::string key;
  // Redis stream ids look like 1700000000000-0, milliseconds and a sequence number, which is not a
  // JSON number but fits a string. Neither bound is parsed or compared here, so a start that lies
  // after end passes.
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<RedisStreamHistory>) {
    return json::record<RedisStreamHistory>(
        "RedisStreamHistory", json::field("id", &RedisStreamHistory::id), json::field("key", &RedisStreamHistory::key),
        json::field("start", &RedisStreamHistory::start), json::field("end", &RedisStreamHistory::end),
        json::field("limit", &RedisStreamHistory::limit).as<std::optional<json::usize>>());
  }
};

struct RedisStreamField {
  std::string id;
  std::string key;
  std::string entry;
  // A number, not the name of a field: "temp" has the wrong type here, although RedisStreamData
  // names its fields with strings.
  std::uint64_t field;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<Encoding> encoding;
  friend constexpr auto json_record(json::tag<RedisStreamField>) {
    // field is required, so as() takes the bare json::usize; offset and limit are optional and
    // wrap it in std::optional. The argument of as() follows the shape of the member.
    return json::record<RedisStreamField>(
        "RedisStreamField", json::field("id", &RedisStreamField::id), json::field("key", &RedisStreamField::key),
        json::field("entry", &RedisStreamField::entry),
        json::field("field", &RedisStreamField::field).as<json::usize>(),
        json::field("offset", &RedisStreamField::offset).as<std::optional<json::usize>>(),
        json::field("limit", &RedisStreamField::limit).as<std::optional<json::usize>>(),
        json::field("encoding", &RedisStreamField::encoding));
  }
};

struct RedisGroups {
  std::string id;
  std::string key;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<RedisGroups>) {
    // limit is declared as json::usize while offset stays a uint64. RedisConsumers and
    // RedisPending make the same split.
    return json::record<RedisGroups>("RedisGroups", json::field("id", &RedisGroups::id),
                                     json::field("key", &RedisGroups::key), json::field("offset", &RedisGroups::offset),
                                     json::field("limit", &RedisGroups::limit).as<std::optional<json::usize>>());
  }
};

struct RedisConsumers {
  std::string id;
  std::string key;
  // The one member this record adds to those of RedisGroups, and a required one.
  std::string group;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<RedisConsumers>) {
    return json::record<RedisConsumers>(
        "RedisConsumers", json::field("id", &RedisConsumers::id), json::field("key", &RedisConsumers::key),
        json::field("group", &RedisConsumers::group), json::field("offset", &RedisConsumers::offset),
        json::field("limit", &RedisConsumers::limit).as<std::optional<json::usize>>());
  }
};

struct RedisPending {
  std::string id;
  std::string key;
  std::string group;
  std::optional<std::string> start;
  // Optional here but required in RedisConsume and RedisClaim; nullopt means that no consumer was
  // named, which differs from an empty name.
  std::optional<std::string> consumer;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<RedisPending>) {
    return json::record<RedisPending>(
        "RedisPending", json::field("id", &RedisPending::id), json::field("key", &RedisPending::key),
        json::field("group", &RedisPending::group), json::field("start", &RedisPending::start),
        json::field("consumer", &RedisPending::consumer), json::field("offset", &RedisPending::offset),
        json::field("limit", &RedisPending::limit).as<std::optional<json::usize>>());
  }
};

// Both members are strings, so a number has to be sent as text: "21" passes and 21 does not.
struct RedisStreamData {
  std::string name;
  std::string value;
  friend constexpr auto json_record(json::tag<RedisStreamData>) {
    return json::record<RedisStreamData>("RedisStreamData", json::field("name", &RedisStreamData::name),
                                         json::field("value", &RedisStreamData::value));
  }
};

struct RedisStreamAdd {
  std::string id;
  std::string key;
  // A list of pairs rather than a JSON object, so order and repeated names survive: two items
  // named "a" with values "1" and "2" stay two items. An empty list also has the right type and
  // passes.
  std::vector<RedisStreamData> fields;
  friend constexpr auto json_record(json::tag<RedisStreamAdd>) {
    return json::record<RedisStreamAdd>("RedisStreamAdd", json::field("id", &RedisStreamAdd::id),
                                        json::field("key", &RedisStreamAdd::key),
                                        json::field("fields", &RedisStreamAdd::fields));
  }
};

struct RedisGroupCreate {
  std::string id;
  std::string key;
  std::string group;
  // Required, so the position is always stated by the caller. Its form is not checked: "$", "0-0"
  // and "abc" are equally valid strings here.
  std::string start;
  friend constexpr auto json_record(json::tag<RedisGroupCreate>) {
    return json::record<RedisGroupCreate>(
        "RedisGroupCreate", json::field("id", &RedisGroupCreate::id), json::field("key", &RedisGroupCreate::key),
        json::field("group", &RedisGroupCreate::group), json::field("start", &RedisGroupCreate::start));
  }
};

struct RedisConsume {
  std::string id;
  std::string key;
  std::string group;
  std::string consumer;
  // Declared without json::usize, unlike limit in the listing records. A count of 0 has the right
  // type and passes.
  std::optional<std::uint64_t> count;
  friend constexpr auto json_record(json::tag<RedisConsume>) {
    return json::record<RedisConsume>(
        "RedisConsume", json::field("id", &RedisConsume::id), json::field("key", &RedisConsume::key),
        json::field("group", &RedisConsume::group), json::field("consumer", &RedisConsume::consumer),
        json::field("count", &RedisConsume::count));
  }
};

struct RedisAck {
  std::string id;
  std::string key;
  std::string group;
  // A single string, so one object names one entry; an array of ids has the wrong type.
  std::string entry;
  friend constexpr auto json_record(json::tag<RedisAck>) {
    return json::record<RedisAck>("RedisAck", json::field("id", &RedisAck::id), json::field("key", &RedisAck::key),
                                  json::field("group", &RedisAck::group), json::field("entry", &RedisAck::entry));
  }
};

struct RedisClaim {
  std::string id;
  std::string key;
  std::string group;
  std::string consumer;
  std::string entry;
  // Required, so the caller has to state the idle time, in milliseconds by its name: one minute is
  // 60000, not 60. 0 passes as well, being an ordinary value of the type.
  std::uint64_t min_idle_ms;
  friend constexpr auto json_record(json::tag<RedisClaim>) {
    return json::record<RedisClaim>(
        "RedisClaim", json::field("id", &RedisClaim::id), json::field("key", &RedisClaim::key),
        json::field("group", &RedisClaim::group), json::field("consumer", &RedisClaim::consumer),
        json::field("entry", &RedisClaim::entry), json::field("min_idle_ms", &RedisClaim::min_idle_ms));
  }
};

}  // namespace tarno::mcp::catalog::arguments
