#pragma once
// The sync side of the mock cloud service: one workspace with one global
// sequence for versions, cursor and head, the change feed in pages of 64,
// whole-or-nothing commits, the vault record with its signed updates and
// the test workspace's reset. Items are kept opaquely.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/mock_cloud.hpp"

namespace tarno::testing::detail {

struct SyncAnswer {
  unsigned status = 200;
  std::string body;
};

class MockWorkspace {
 public:
  MockWorkspace();

  // None when the path is not one of the sync endpoints.
  std::optional<SyncAnswer> route(const MockRequest& request, std::string_view query);
  std::string snapshot(const MockRequest* request) const;

  bool known_hosts = true;
  bool extended_sync = true;
  unsigned max_vault_format = 3;
  bool reset_supported = true;

  std::string generation;
  std::string epoch;
  std::int64_t floor = -1;  // feeds from before it are gone
  std::int64_t sequence = 0;

  struct Record {
    std::int64_t version = 0;
    nlohmann::json value;  // null for a deletion
    std::string kind;      // the last kind it had
  };
  std::map<std::string, Record> records;
  std::map<std::string, nlohmann::json> operations;  // operation id to its change

  std::optional<nlohmann::json> vault;  // the stored Vault record
  std::optional<std::string> pinned_key;
  std::vector<std::string> refusals;  // why the mock refused a request

  void new_epoch();
  void compact() { floor = sequence; }

 private:
  bool offered(const MockRequest* request, std::string_view kind) const;
  nlohmann::json change_of(const std::string& id, const Record& record) const;
  nlohmann::json head_fields() const;
  SyncAnswer commit(const MockRequest& request);
  SyncAnswer changes(const MockRequest& request, std::string_view query) const;
  SyncAnswer put_vault(const MockRequest& request);
  SyncAnswer reset(const MockRequest& request);
};

std::string random_uuid_text();

}  // namespace tarno::testing::detail
