#pragma once
// FileWrite, the parameters of files.write, and FileWritten, its result.
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::protocol {

struct FileWrite {
  std::string target = "local";
  std::string path;
  std::string text;
  std::optional<std::string> revision;  // the revision last read; none for a new file
  bool create_only = false;             // the file must not exist yet

  friend constexpr auto json_record(json::tag<FileWrite>) {
    return json::record<FileWrite>(
        "FileWrite", json::field("target", &FileWrite::target).or_default([] { return std::string("local"); }),
        json::field("path", &FileWrite::path), json::field("text", &FileWrite::text),
        json::field("revision", &FileWrite::revision),
        json::field("create_only", &FileWrite::create_only).or_default(false));
  }
};

}  // namespace tarno::protocol
