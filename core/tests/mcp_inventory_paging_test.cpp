// The inventory's records, order, pages and cursors, apart from any source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/mcp_inventory/paging.hpp"
#include "tarno/json/write.hpp"
#include "tarno/text/base64.hpp"

namespace {

using namespace tarno::core::mcp_inventory;
using Json = nlohmann::json;

Item item(Kind kind, std::string id, std::string name, std::string state) {
  return Item::make(kind, std::move(id), name, std::move(state));
}

// An ssh_host item whose compact JSON is exactly `bytes` long.
Item sized(std::string id, std::size_t bytes) {
  Item out = item(Kind::ssh_host, id, "", "saved");
  const std::size_t base = out.compact().size();
  out.name = id + std::string(bytes - base - id.size(), 'n');
  EXPECT_EQ(out.compact().size(), bytes);
  return out;
}

Listing listing(Json params = Json::object(), std::string token = "token") {
  auto prepared = prepare(params, token);
  EXPECT_TRUE(prepared) << prepared.error().message;
  return prepared ? *prepared : Listing{};
}

std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& i : page["items"]) out.push_back(i["id"]);
  return out;
}

TEST(InventoryRecords, ItemJsonKeysUriAndName) {
  Item host = item(Kind::ssh_host, "h/1", std::string(100, 'a'), "connected");
  host.target = "h/1";
  host.group = "";
  host.actions = {"connection.open"};
  EXPECT_EQ(host.name.size(), 96u);
  EXPECT_EQ(host.uri, "tarno://inventory/ssh_host/aC8x");
  EXPECT_EQ(host.compact(),
            "{\"actions\":[\"connection.open\"],\"group\":\"\",\"id\":\"h/1\",\"kind\":\"ssh_host\",\"name\":\"" +
                std::string(96, 'a') +
                "\",\"state\":\"connected\",\"target\":\"h/1\",\"uri\":" + "\"tarno://inventory/ssh_host/aC8x\"}");
  // The 96th and 97th bytes inside one character: cut before it.
  const std::string wide = std::string(95, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(item(Kind::local, "x", wide, "ready").name, std::string(95, 'a'));
  EXPECT_EQ(kind_named("ssh_host"), Kind::ssh_host);
  EXPECT_EQ(kind_named("SSH_HOST"), std::nullopt);
  EXPECT_EQ(kind_named(""), std::nullopt);
}

TEST(InventoryRecords, RanksOrderKeys) {
  Item ws = item(Kind::ssh_session, "s", "zz", "ready");
  ws.in_workspace = true;
  const struct {
    Item item;
    std::uint8_t rank;
  } cases[] = {{ws, 0},
               {item(Kind::ssh_session, "s", "a", "ready"), 1},
               {item(Kind::execution, "e", "a", "running"), 1},
               {item(Kind::ssh_host, "h", "a", "connected"), 2},
               {item(Kind::ssh_host, "h", "a", "saved"), 3},
               {item(Kind::forward, "f", "a", "stopped"), 3},
               {item(Kind::forward, "f", "a", "failed"), 4}};
  for (const auto& c : cases) EXPECT_EQ(c.item.rank(), c.rank) << c.item.state;
  // Equal ranks order by the kind's wire name: local before local_shell.
  EXPECT_LT(item(Kind::local, "z", "m", "ready").key(), item(Kind::local_shell, "a", "m", "ready").key());
}

TEST(InventoryPaging, Limits) {
  std::vector<Item> items;
  for (int i = 0; i < 30; ++i) items.push_back(item(Kind::ssh_host, "h" + std::to_string(100 + i), "n", "saved"));
  const struct {
    Json params;
    std::size_t size;
  } cases[] = {{Json::object(), 6}, {{{"limit", 0}}, 1}, {{{"limit", 3}}, 3}};
  for (const auto& c : cases) {
    auto answer = page(listing(c.params), items);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["items"].size(), c.size) << c.params.dump();
    EXPECT_TRUE((*answer)["next_cursor"].is_string());
  }
  // Above 20 counts as 20; the byte budget ends these pages first.
  EXPECT_EQ(page(listing({{"limit", 500}}), items), page(listing({{"limit", 20}}), items));
  for (const Json& bad :
       {Json{{"limit", -1}}, Json{{"limit", 1.5}}, Json{{"kind", "nope"}}, Json{{"query", 3}}, Json("not an object")}) {
    auto prepared = prepare(bad, "t");
    ASSERT_FALSE(prepared) << bad.dump();
    EXPECT_EQ(prepared.error().code, "invalid_input");
  }
}

TEST(InventoryPaging, ByteBudget) {
  // Two 500-byte items fit, a third would make 1,500.
  std::vector<Item> items = {sized("a", 500), sized("b", 500), sized("c", 500)};
  auto first = page(listing({{"limit", 20}}), items);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"a", "b"}));
  Listing next = listing({{"limit", 20}, {"cursor", (*first)["next_cursor"]}});
  auto second = page(next, items);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"c"}));
  EXPECT_TRUE((*second)["next_cursor"].is_null());
  // A first item over the budget still comes, alone.
  auto alone = page(listing(), {sized("big", 2000), sized("small", 300)});
  ASSERT_TRUE(alone);
  EXPECT_EQ(ids(*alone), (std::vector<std::string>{"big"}));
  // The limit reached exactly at the last item: no cursor.
  auto exact = page(listing({{"limit", 2}}), {sized("a", 200), sized("b", 200)});
  ASSERT_TRUE(exact);
  EXPECT_TRUE((*exact)["next_cursor"].is_null());
}

TEST(InventoryPaging, FiltersAndSearch) {
  Item grouped = item(Kind::ssh_host, "1", "Prod DB", "saved");
  grouped.group = "Ops";
  Item plain = item(Kind::ssh_host, "2", "web", "connected");
  plain.address = "10.0.0.7:22";
  std::vector<Item> items = {grouped, plain};
  const struct {
    Json params;
    std::vector<std::string> ids;
  } cases[] = {
      {{{"group", "Ops"}}, {"1"}},      {{{"group", "ops"}}, {}},     {{{"state", "connected"}}, {"2"}},
      {{{"query", "  PROD "}}, {"1"}},  {{{"query", "ops"}}, {"1"}},  {{{"query", "10.0.0"}}, {"2"}},
      {{{"query", "   "}}, {"2", "1"}}, {{{"query", "nothing"}}, {}},
  };
  for (const auto& c : cases) {
    auto answer = page(listing(c.params), items);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ids(*answer), c.ids) << c.params.dump();
  }
  auto too_long = prepare({{"state", std::string(257, 's')}}, "t");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "Inventory filters are too long.");
  EXPECT_TRUE(prepare({{"group", std::string(256, 'g')}}, "t"));
  EXPECT_EQ(search_text("\xE2\x80\x83\xC3\x89T\xC3\x89 "), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(lower("Web-01.EXAMPLE"), "web-01.example");
  EXPECT_EQ(lower("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x83");
}

TEST(InventoryPaging, CursorBinding) {
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) items.push_back(item(Kind::ssh_host, "h" + std::to_string(i), "ssh box", "saved"));
  auto first = page(listing({{"query", "ssh"}}), items);
  ASSERT_TRUE(first);
  const std::string cursor = (*first)["next_cursor"];
  const auto refused = [&](Json params, const std::string& token, const std::string& message) {
    params["cursor"] = cursor;
    auto prepared = prepare(params, token);
    ASSERT_FALSE(prepared) << params.dump();
    EXPECT_EQ(prepared.error().code, "invalid_input");
    EXPECT_EQ(prepared.error().message, message);
  };
  const std::string other = "Use the same inventory filters when continuing a page.";
  refused({{"query", "SSH "}}, "token", other);
  refused({{"query", "ssh"}}, "another token", other);
  refused({{"query", "ssh"}, {"kind", "ssh_host"}}, "token", other);
  // Only the limit may change.
  auto next = page(listing({{"query", "ssh"}, {"cursor", cursor}, {"limit", 20}}), items);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["items"].size(), 2u);

  // Any change of a matching item expires the cursor.
  auto changed = items;
  changed[7].state = "connected";
  auto expired = page(listing({{"query", "ssh"}, {"cursor", cursor}}), changed);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "cursor_expired");
  EXPECT_EQ(expired.error().message, "The inventory changed. Restart from the first page.");
  // One outside the filters does not.
  auto outside = items;
  outside.push_back(item(Kind::ssh_host, "x", "other", "saved"));
  EXPECT_TRUE(page(listing({{"query", "ssh"}, {"cursor", cursor}}), outside));
}

TEST(InventoryPaging, CursorDecoding) {
  const PageCursor cursor{std::string(64, 'a'), std::string(64, 'b'), Key{3, "ssh_host", "n", "i"}};
  const std::string text = encode_cursor(cursor);
  auto decoded = decode_cursor(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->after, cursor.after);
  EXPECT_EQ(decode_cursor(text)->filters, cursor.filters);
  auto invalid_text = [](const std::string& raw) { return tarno::text::base64url::encode(raw); };
  const std::string too_long = "Inventory cursor is too long.", bad = "Invalid inventory cursor.";
  // A cursor of 1,024 bytes passes the length check (it is no cursor
  // though); one of 1,025 fails it.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(1024, 'A'), bad},
      {std::string(1025, 'A'), too_long},
      {"", bad},
      {text + "=", bad},
      {"ab+c", bad},
      {"ab/c", bad},
      {invalid_text("{\"filters\":\"a\",\"inventory_revision\":\"b\",\"after\":[1,\"k\",\"n\"]}"), bad},
      {invalid_text("{\"filters\":\"a\",\"inventory_revision\":\"b\",\"after\":[-1,\"k\",\"n\",\"i\"]}"), bad},
      {invalid_text("{\"filters\":1,\"inventory_revision\":\"b\",\"after\":[1,\"k\",\"n\",\"i\"]}"), bad},
      {invalid_text("{\"filters\":\"a\",\"inventory_revision\":\"b\",\"after\":[1,\"k\",\"n\",\"i\"]} x"), bad},
      {invalid_text("[]"), bad},
  };
  for (const auto& c : cases) {
    auto out = decode_cursor(c.text);
    ASSERT_FALSE(out) << c.text.substr(0, 40);
    EXPECT_EQ(out.error().message, c.message) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(decode_cursor(
      invalid_text("{\"filters\":\"a\",\"inventory_revision\":\"b\",\"after\":[1,\"k\",\"n\",\"i\"]}  ")));
}

}  // namespace
