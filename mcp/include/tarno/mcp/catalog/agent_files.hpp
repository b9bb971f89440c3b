#pragma once
// The argument records of the agent-file actions. They check presence and
// JSON types only; the core method checks digests, sizes, paths and
// request ids, and knows the artifact kinds.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::mcp::catalog {

struct AgentFileUpload {
  std::string target_id;
  std::string path;
  std::string request_id;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<bool> overwrite;
  friend constexpr auto json_record(json::tag<AgentFileUpload>) {
    return json::record<AgentFileUpload>(
        "AgentFileUpload", json::field("target_id", &AgentFileUpload::target_id),
        json::field("path", &AgentFileUpload::path), json::field("request_id", &AgentFileUpload::request_id),
        json::field("size", &AgentFileUpload::size), json::field("sha256", &AgentFileUpload::sha256),
        json::field("overwrite", &AgentFileUpload::overwrite));
  }
};

struct AgentFileDownload {
  std::string target_id;
  std::string path;
  std::string request_id;
  friend constexpr auto json_record(json::tag<AgentFileDownload>) {
    return json::record<AgentFileDownload>("AgentFileDownload", json::field("target_id", &AgentFileDownload::target_id),
                                           json::field("path", &AgentFileDownload::path),
                                           json::field("request_id", &AgentFileDownload::request_id));
  }
};

struct AgentFileBrowse {
  std::string target_id;
  std::string path;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<AgentFileBrowse>) {
    return json::record<AgentFileBrowse>("AgentFileBrowse", json::field("target_id", &AgentFileBrowse::target_id),
                                         json::field("path", &AgentFileBrowse::path),
                                         json::field("offset", &AgentFileBrowse::offset));
  }
};

struct AgentArtifactInput {
  std::string target_id;
  std::string name;
  std::string request_id;
  std::uint64_t size = 0;
  std::string sha256;
  friend constexpr auto json_record(json::tag<AgentArtifactInput>) {
    return json::record<AgentArtifactInput>(
        "AgentArtifactInput", json::field("target_id", &AgentArtifactInput::target_id),
        json::field("name", &AgentArtifactInput::name), json::field("request_id", &AgentArtifactInput::request_id),
        json::field("size", &AgentArtifactInput::size), json::field("sha256", &AgentArtifactInput::sha256));
  }
};

struct AgentArtifactPreview {
  std::string artifact_id;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<AgentArtifactPreview>) {
    return json::record<AgentArtifactPreview>("AgentArtifactPreview",
                                              json::field("artifact_id", &AgentArtifactPreview::artifact_id),
                                              json::field("offset", &AgentArtifactPreview::offset));
  }
};

}  // namespace tarno::mcp::catalog
