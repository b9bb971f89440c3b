/*
 * Maps JSON argument objects onto plain structs, one struct per argument shape. The members hold
 * the values, and the hidden friend json_record pairs JSON names with member pointers; the json
 * code reaches it by argument-dependent lookup on json::tag of the struct. A plain member has to
 * be sent, apart from after in LogRead, while a std::optional member may be missing. When
 * validate<T> is the gate, the struct is dropped after reading and the original arguments go on,
 * so a default filled in here is not forwarded.
 */
#pragma once
// Argument records of the agents' log, monitor and managed-copy actions.
// They decide only which argument objects pass and what the schemas say;
// the core's handlers read the same objects again and check the values.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::mcp::catalog::arguments {

// ---- Logs ----

struct LogSourceAdd {
  std::string target;
  std::string path;
  std::optional<std::string> name;
  friend constexpr auto json_record(json::tag<LogSourceAdd>) {
    using R = LogSourceAdd;
    return json::record<R>("LogSourceAdd", json::field("target", &R::target), json::field("path", &R::path),
                           json::field("name", &R::name));
  }
};

// An object with only id and expected_revision passes, since the five settings are optional. A
// setting left out stays nullopt, which is distinct from one sent as an empty string.
struct LogSourceEdit {
  std::string id;
  std::string expected_revision;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> group;
  std::optional<std::string> parser;
  std::optional<std::string> display;
  friend constexpr auto json_record(json::tag<LogSourceEdit>) {
    using R = LogSourceEdit;
    return json::record<R>("LogSourceEdit", json::field("id", &R::id),
                           json::field("expected_revision", &R::expected_revision), json::field("name", &R::name),
                           json::field("path", &R::path), json::field("group", &R::group),
                           json::field("parser", &R::parser), json::field("display", &R::display));
  }
};

struct LogOpen {
  std::string source_id;
  // Keeps three states, absent, false and true; the record puts no default in place of an absent
  // flag.
  std::optional<bool> history;
  friend constexpr auto json_record(json::tag<LogOpen>) {
    using R = LogOpen;
    return json::record<R>("LogOpen", json::field("source_id", &R::source_id), json::field("history", &R::history));
  }
};

struct LogRead {
  std::string id;
  // With or_default(), {"id":"a"} and {"id":"a","after":0} both read as 0. Unlike the optionals
  // below, it does not remember whether it was sent.
  std::uint64_t after = 0;
  std::optional<std::string> query;
  std::optional<std::string> level;
  std::optional<std::string> tag;
  std::optional<std::string> display;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> revision;
  std::optional<std::uint64_t> wait_ms;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<LogRead>) {
    using R = LogRead;
    // limit is stored as uint64 but declared as json::usize; as() repeats the std::optional so
    // that the member may still be missing.
    return json::record<R>("LogRead", json::field("id", &R::id), json::field("after", &R::after).or_default(),
                           json::field("query", &R::query), json::field("level", &R::level),
                           json::field("tag", &R::tag), json::field("display", &R::display),
                           json::field("generation", &R::generation), json::field("revision", &R::revision),
                           json::field("wait_ms", &R::wait_ms),
                           json::field("limit", &R::limit).as<std::optional<json::usize>>());
  }
};

// ---- Monitor ----

struct MonitorSample {
  std::string target;
  std::optional<bool> hardware;
  std::optional<bool> disk_io;
  friend constexpr auto json_record(json::tag<MonitorSample>) {
    using R = MonitorSample;
    return json::record<R>("MonitorSample", json::field("target", &R::target), json::field("hardware", &R::hardware),
                           json::field("disk_io", &R::disk_io));
  }
};

// snapshot_id and sequence are separate optionals, so the record accepts one without the other.
struct MonitorProcesses {
  std::string target;
  std::optional<std::string> sort;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> snapshot_id;
  std::optional<std::uint64_t> sequence;
  friend constexpr auto json_record(json::tag<MonitorProcesses>) {
    using R = MonitorProcesses;
    return json::record<R>("MonitorProcesses", json::field("target", &R::target), json::field("sort", &R::sort),
                           json::field("offset", &R::offset), json::field("snapshot_id", &R::snapshot_id),
                           json::field("sequence", &R::sequence));
  }
};

// ---- Managed copies ----

struct CopyRead {
  std::string id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend constexpr auto json_record(json::tag<CopyRead>) {
    using R = CopyRead;
    return json::record<R>("CopyRead", json::field("id", &R::id), json::field("offset", &R::offset),
                           json::field("limit", &R::limit));
  }
};

struct CopyWrite {
  std::string id;
  std::string text;
  // Required, so a write that names no revision already fails in the reader.
  std::string revision;
  friend constexpr auto json_record(json::tag<CopyWrite>) {
    using R = CopyWrite;
    return json::record<R>("CopyWrite", json::field("id", &R::id), json::field("text", &R::text),
                           json::field("revision", &R::revision));
  }
};

}  // namespace tarno::mcp::catalog::arguments
