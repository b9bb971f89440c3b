#pragma once
// Argument records of the agents' Android actions. They decide only which
// argument objects pass and what the schemas say; the core's Android
// handler and the device service read the same objects again and hold the
// values to their rules (addresses, codes, package names, page sizes).
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::mcp::catalog::arguments {

struct AndroidPair {
  std::string address;
  std::string code;
  friend constexpr auto json_record(json::tag<AndroidPair>) {
    using R = AndroidPair;
    return json::record<R>("AndroidPair", json::field("address", &R::address), json::field("code", &R::code));
  }
};

struct AndroidUsb {
  std::string usb_id;
  friend constexpr auto json_record(json::tag<AndroidUsb>) {
    using R = AndroidUsb;
    return json::record<R>("AndroidUsb", json::field("usb_id", &R::usb_id));
  }
};

struct AndroidConnect {
  std::string id;
  std::optional<std::string> address;
  friend constexpr auto json_record(json::tag<AndroidConnect>) {
    using R = AndroidConnect;
    return json::record<R>("AndroidConnect", json::field("id", &R::id), json::field("address", &R::address));
  }
};

struct AndroidApps {
  std::string id;
  std::optional<bool> system;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> revision;
  friend constexpr auto json_record(json::tag<AndroidApps>) {
    using R = AndroidApps;
    return json::record<R>("AndroidApps", json::field("id", &R::id), json::field("system", &R::system),
                           json::field("query", &R::query),
                           json::field("limit", &R::limit).as<std::optional<json::usize>>(),
                           json::field("offset", &R::offset), json::field("revision", &R::revision));
  }
};

struct AndroidPackage {
  std::string id;
  std::string package;
  friend constexpr auto json_record(json::tag<AndroidPackage>) {
    using R = AndroidPackage;
    return json::record<R>("AndroidPackage", json::field("id", &R::id), json::field("package", &R::package));
  }
};

struct AndroidApk {
  std::string id;
  std::string artifact_id;
  friend constexpr auto json_record(json::tag<AndroidApk>) {
    using R = AndroidApk;
    return json::record<R>("AndroidApk", json::field("id", &R::id), json::field("artifact_id", &R::artifact_id));
  }
};

struct AndroidInstall {
  std::string id;
  std::string artifact_id;
  std::string package;
  std::string request_id;
  friend constexpr auto json_record(json::tag<AndroidInstall>) {
    using R = AndroidInstall;
    return json::record<R>("AndroidInstall", json::field("id", &R::id), json::field("artifact_id", &R::artifact_id),
                           json::field("package", &R::package),
                           json::field("request_id", &R::request_id)
                               .describe("Stable request key for retries. Reuse the original key to recover a job."));
  }
};

struct AndroidLog {
  std::string id;
  std::optional<std::string> package;
  friend constexpr auto json_record(json::tag<AndroidLog>) {
    using R = AndroidLog;
    return json::record<R>("AndroidLog", json::field("id", &R::id), json::field("package", &R::package));
  }
};

}  // namespace tarno::mcp::catalog::arguments
