#pragma once
// The options of one log read, from the parameter object of logs.read (or
// an array of the eight values in order). Unknown members are ignored.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tarno/core/logs/records.hpp"
#include "tarno/json/record.hpp"

namespace tarno::core::logs {

inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr std::size_t kMaxTagBytes = 256;
inline constexpr std::uint64_t kMaxWaitMs = 8000;

struct ReadOptions {
  std::uint64_t after = 0;
  std::string query;
  std::string level;
  std::string tag;
  std::optional<DisplayMode> display;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> revision;
  std::uint64_t wait_ms = 0;
  // Set only by compact(): at most this many short rows.
  std::optional<std::size_t> limit;

  // The options with a limit of n rows clamped to 1..20.
  static ReadOptions compact(ReadOptions options, std::size_t n);

  friend constexpr auto json_record(json::tag<ReadOptions>) {
    return json::record<ReadOptions>(
               "LogReadOptions", json::field("after", &ReadOptions::after).or_default(),
               json::field("query", &ReadOptions::query).or_default(),
               json::field("level", &ReadOptions::level).or_default(),
               json::field("tag", &ReadOptions::tag).or_default(), json::field("display", &ReadOptions::display),
               json::field("generation", &ReadOptions::generation), json::field("revision", &ReadOptions::revision),
               json::field("wait_ms", &ReadOptions::wait_ms).or_default())
        .ignore_unknown();
  }
};

}  // namespace tarno::core::logs
