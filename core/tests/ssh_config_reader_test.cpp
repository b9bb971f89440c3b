// The OpenSSH configuration reader over text: tokenizing, Host blocks and
// which of them apply, first-value-wins, the sources on issues, the limits,
// and a realistic configuration imported end to end.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/core/config/ssh_config.hpp"

namespace {

namespace config = tarno::core::config;
namespace json = tarno::json;
using config::ImportItem;

// The full text is compared, so changing any of the limits or their wording has to be repeated
// here.
const std::string kLimitIssue =
    "SSH configuration limits: 128 files, 4 MiB total, 50,000 lines, 2,048 aliases, and 2,000,000 matches";

// USER is the one outside input; each test sets it to what it expects.
class Reader : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A test that changes or unsets USER therefore need not
  // restore it for the next one.
  void SetUp() override { ::setenv("USER", "tester", 1); }
};

// Finds an item by its exact name. The reference points into `items`, so the vector must outlive
// it.
const ImportItem& item(const std::vector<ImportItem>& items, std::string_view name) {
  for (const auto& i : items) {
    if (i.host.name == name) return i;
  }
  ADD_FAILURE() << "no item " << name;
  // A missing item has already been recorded as a failure. Returning an empty one lets the test
  // carry on, and static storage keeps the reference valid after the return.
  static const ImportItem none;
  return none;
}

// Exceeding a limit replaces the whole result: a single item carries the one issue, and no hosts
// read up to that point are kept.
bool is_limit(const std::vector<ImportItem>& items) {
  return items.size() == 1 && items[0].host.name == "Configuration exceeds limits" &&
         items[0].issues == std::vector<std::string>{kLimitIssue};
}

// Splits a line into a keyword and its values. A line that cannot be split yields the keyword
// "invalid_syntax" with the whole line as its value, so the fault travels on like any other
// directive.
TEST(Words, Tokenizer) {
  using W = std::vector<std::string>;
  struct Case {
    const char* line;
    W expected;
  };
  // An equals sign separates words only near the start: "Key a=b" gives three words, while in
  // "LocalForward 80 a=b", with two words already complete, it stays in the value. Quotes join
  // with the text around them, so a"b c"d is one word, and an empty quoted word is dropped. An
  // unquoted # starts a comment even inside a word: "ab#cd" gives "ab". The no-break space (C2 A0)
  // and the ideographic space (E3 80 80) separate words like a blank.
  const Case cases[] = {
      {"Port=22", {"Port", "22"}},
      {"Port = 22", {"Port", "22"}},
      {"\"Port\" 22", {"Port", "22"}},
      {"  Port\t22  ", {"Port", "22"}},
      {"LocalForward 80 a=b", {"LocalForward", "80", "a=b"}},
      {"Key a=b", {"Key", "a", "b"}},
      {"Port==22", {"Port", "22"}},
      {"Opt a\"b c\"d", {"Opt", "ab cd"}},
      {"Opt 'a # b' # comment", {"Opt", "a # b"}},
      {"Opt ab#cd", {"Opt", "ab"}},
      {"# only a comment", {}},
      {"", {}},
      {"Opt \"\" x", {"Opt", "x"}},
      {"Opt a\\ b", {"Opt", "a b"}},
      {"Opt \"a\\\"b\"", {"Opt", "a\"b"}},
      {"Opt\xC2\xA0value\xE3\x80\x80more", {"Opt", "value", "more"}},
      {"Opt caf\xC3\xA9", {"Opt", "caf\xC3\xA9"}},
      {"Opt \"unterminated", {"invalid_syntax", "Opt \"unterminated"}},
      {"Opt trailing\\", {"invalid_syntax", "Opt trailing\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(config::words(c.line), c.expected) << c.line;
}

TEST(HostPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The pattern must cover the whole text, ignoring case. A star may match nothing, while a
  // question mark needs exactly one character. "*a" against "baaa" works only if the star can grow
  // past the first a it meets, so a matcher has to be able to go back and retry.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"db?", "db1", true},
      {"db?", "db12", false},
      {"*.internal", "A.INTERNAL", true},
      {"*.internal", "internal", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"web", "WEB", true},
      {"**", "x", true},
      {"a*", "b", false},
      {"*a", "baaa", true},
      {"?", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::host_pattern_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST_F(Reader, NothingToImport) {
  EXPECT_TRUE(config::parse_ssh_config("").empty());
  EXPECT_TRUE(config::parse_ssh_config("# comment\n\n   \n\t# another\n").empty());
}

// Directives without any alias still give one item, which explains why there is nothing to import.
// The global directives are applied to it, so their effects and issues can be seen.
TEST_F(Reader, OnlyGlobalDirectivesGiveTheExplanationItem) {
  const auto items = config::parse_ssh_config("User alice\nForwardAgent yes\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].host.name, "An explicit host alias is required");
  EXPECT_EQ(items[0].host.username, "alice");
  // Issues from directives come first and the explanation last.
  EXPECT_EQ(items[0].issues,
            (std::vector<std::string>{"text:2: Unsupported option: ForwardAgent",
                                      "Wildcards cannot enumerate hosts. Add an explicit Host alias."}));
  ASSERT_EQ(items[0].issue_messages.size(), 2u);
  EXPECT_EQ(items[0].issue_messages[0].context, "text:2");
  EXPECT_EQ(items[0].issue_messages[0].key, "core.unsupported.option.key.c398d935");
  // The explanation belongs to no particular line, so it has no source.
  EXPECT_EQ(items[0].issue_messages[1].context, std::nullopt);
}

// Names that differ only in case are one alias, and the first spelling is kept. Words with *, ? or
// a leading ! are patterns and never become hosts.
TEST_F(Reader, AliasesAreCollectedOnceInTheirFirstSpelling) {
  const auto items = config::parse_ssh_config("Host web Web WEB\nHost db1 *.internal\nHost !x * ?y\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].host.name, "web");
  // The id is the name and the address at creation, joined by @. With no HostName, the address is
  // the alias itself.
  EXPECT_EQ(items[0].host.id, "web@web");
  EXPECT_EQ(items[1].host.name, "db1");
}

TEST_F(Reader, WhichBlocksApply) {
  // The blocks are chosen to overlap. "cache.INTERNAL" is listed with no directives of its own but
  // matches *.internal in the first block. "bastion" is shut out of the fourth block by !bastion
  // and so reaches the last one.
  const auto items = config::parse_ssh_config(
      "Host db1 *.internal\n  Port 2201\n"
      "Host cache.INTERNAL\n"
      "Host bastion Bastion2 other\n"
      "Host * !bastion\n  User everyone\n"
      "Host *\n  User fallback\n");
  EXPECT_EQ(item(items, "db1").host.port, 2201);
  EXPECT_EQ(item(items, "cache.INTERNAL").host.port, 2201);
  // No block that applies to "bastion" sets a port, so it keeps the default of 22.
  EXPECT_EQ(item(items, "bastion").host.port, 22);
  EXPECT_EQ(item(items, "bastion").host.username, "fallback");
  // The negation is for the exact name: "Bastion2" is not excluded.
  EXPECT_EQ(item(items, "Bastion2").host.username, "everyone");
  EXPECT_EQ(item(items, "other").host.username, "everyone");
  EXPECT_EQ(item(items, "cache.INTERNAL").host.username, "everyone");
}

TEST_F(Reader, NegatedPatternExcludesInAnyCase) {
  const auto items = config::parse_ssh_config("Host Bastion app\nHost * !bastion\n  Port 2\nHost !app\n  Port 3\n");
  // The second block excludes "Bastion" through !bastion in another case. The third holds only a
  // negated pattern, and that matches nobody, so its Port 3 is not used even for a host other than
  // "app".
  EXPECT_EQ(item(items, "Bastion").host.port, 22);
  EXPECT_EQ(item(items, "app").host.port, 2);
}

TEST_F(Reader, FirstValueWinsInFileOrder) {
  // The User line before the first Host applies to every alias and comes first, so it beats the
  // values inside the blocks. Port has no global value: db1 takes 1 from its own block, and db2
  // gets 9 from the catch-all.
  const auto items = config::parse_ssh_config(
      "User global\nHost db1\n  User block\n  Port 1\nHost db2\n  User two\n  User ignored\nHost *\n  User star\n  "
      "Port 9\n");
  EXPECT_EQ(item(items, "db1").host.username, "global");
  EXPECT_EQ(item(items, "db1").host.port, 1);
  EXPECT_EQ(item(items, "db2").host.port, 9);
  // Later values are dropped silently; a repeated directive is neither an issue nor worth a note.
  for (const auto& i : items) {
    EXPECT_TRUE(i.issues.empty()) << i.host.name;
    EXPECT_TRUE(i.notes.empty()) << i.host.name;
  }
  // Without a global line, the host's own block comes first and wins over the catch-all.
  const auto later = config::parse_ssh_config("Host db1\n  User block\nHost *\n  User star\n");
  EXPECT_EQ(item(later, "db1").host.username, "block");
}

// IdentityFile is the exception to dropping later values silently: a second entry is reported,
// even when it comes from another block that also applies.
TEST_F(Reader, SecondIdentityFileIsAnIssueWithItsSource) {
  const auto items = config::parse_ssh_config("Host a\n  IdentityFile ~/.ssh/one\nHost *\n  IdentityFile ~/.ssh/two\n");
  const auto& a = item(items, "a");
  EXPECT_EQ(a.host.auth, "key");
  EXPECT_EQ(a.notes,
            (std::vector<std::string>{"Import the private key into Tarno, then select that identity for this host."}));
  EXPECT_EQ(a.issues,
            (std::vector<std::string>{"text:4: Multiple IdentityFile entries cannot be combined automatically"}));
  EXPECT_EQ(a.issue_messages[0].args, (std::vector<std::string>{"text:4"}));
}

// ProxyJump and ProxyCommand share one slot: whichever comes first for a host decides, and the
// other is left out without an issue.
TEST_F(Reader, FirstProxyTransportExcludesTheOther) {
  const auto items = config::parse_ssh_config(
      "Host a\n  ProxyJump j1,j2\n  ProxyCommand nc %h %p\n"
      "Host b\n  ProxyCommand ssh -W %h:%p gw\n  ProxyJump j\n"
      "Host c\n  ProxyJump none\n  ProxyCommand nc %h %p\n");
  const auto& a = item(items, "a");
  EXPECT_EQ(a.host.jumps, (std::vector<std::string>{"j1", "j2"}));
  EXPECT_FALSE(a.host.options.contains("proxy_command"));
  // ProxyCommand adds a note whenever it is applied, so the empty list confirms that it was
  // skipped altogether.
  EXPECT_TRUE(a.notes.empty());
  EXPECT_TRUE(a.issues.empty());
  const auto& b = item(items, "b");
  EXPECT_TRUE(b.host.jumps.empty());
  EXPECT_EQ(b.host.options.at("proxy_command"), "ssh -W %h:%p gw");
  EXPECT_EQ(b.notes.size(), 1u);
  // "ProxyJump none" also takes the slot. The host ends up with neither jumps nor a command,
  // because the later ProxyCommand is not considered.
  const auto& c = item(items, "c");
  EXPECT_TRUE(c.host.jumps.empty());
  EXPECT_FALSE(c.host.options.contains("proxy_command"));
}

// The value is a shell command, so it must not go through the word splitting used for other
// directives, which would remove quotes, backslashes and everything after a #.
TEST_F(Reader, ProxyCommandValueIsTakenRaw) {
  struct Case {
    const char* line;
    const char* value;
  };
  // Only the separator after the keyword (blanks and at most one equals sign in these rows) and
  // the blanks at the end of the line are removed. Double blanks inside the command stay.
  const Case cases[] = {
      {"  ProxyCommand   sh -c \"nc %h %p\" # not a comment  ", "sh -c \"nc %h %p\" # not a comment"},
      {"ProxyCommand=nc %h %p", "nc %h %p"},
      {"ProxyCommand = nc  'a  b' %h", "nc  'a  b' %h"},
      {"proxycommand\tnc\\ x %h", "nc\\ x %h"},
  };
  for (const auto& c : cases) {
    const auto items = config::parse_ssh_config(std::string("Host a\n") + c.line + "\n");
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].host.options.contains("proxy_command")) << c.line << ": " << json::write(items[0]);
    EXPECT_EQ(items[0].host.options.at("proxy_command"), c.value) << c.line;
  }
}

TEST_F(Reader, UnterminatedQuoteIsAnIssueOfEveryAliasItAppliesTo) {
  // The broken line belongs to the block it stands in, so "a" and "b" get the issue and "c" does
  // not.
  const auto items = config::parse_ssh_config("Host a b\n  User \"broken\nHost c\n");
  for (const char* name : {"a", "b"})
    EXPECT_EQ(item(items, name).issues, (std::vector<std::string>{"text:2: Unsupported option: invalid_syntax"}));
  EXPECT_TRUE(item(items, "c").issues.empty());
}

TEST_F(Reader, MatchIsReportedOnceToEveryAliasWithTheFirstSource) {
  const auto items = config::parse_ssh_config("Host a\n  Port 2\nMatch host a\n  Port 3\nHost b\nMatch all\n");
  for (const char* name : {"a", "b"})
    EXPECT_EQ(item(items, name).issues, (std::vector<std::string>{"text:3: Unsupported option: Match"})) << name;
  EXPECT_EQ(item(items, "a").host.port, 2);
}

// Text has no files to draw on, so Include is reported like any unsupported directive instead of
// being followed.
TEST_F(Reader, IncludeInTextIsNotExpanded) {
  const auto items = config::parse_ssh_config("Host a\n  Include other.conf\n");
  EXPECT_EQ(items[0].issues, (std::vector<std::string>{"text:2: Unsupported option: Include"}));
}

TEST_F(Reader, HostNameTokens) {
  // %h is replaced by the alias before %% is reduced to a percent. In "100%%h" the second percent
  // and the h form the token, which gives "100%" plus "db". Unlike in ProxyCommand, other tokens
  // are no error: %p stays as it is, and four percents become two.
  const auto items = config::parse_ssh_config(
      "Host web db\nHost web\n  HostName %h.example.net\nHost db\n  HostName 100%%h\nHost x\n  HostName %p%%%%\n");
  EXPECT_EQ(item(items, "web").host.address, "web.example.net");
  EXPECT_EQ(item(items, "db").host.address, "100%db");
  EXPECT_EQ(item(items, "x").host.address, "%p%%");
}

// The environment supplies the user name only where no directive sets one.
TEST_F(Reader, UserFromTheEnvironment) {
  ::setenv("USER", "alice", 1);
  auto items = config::parse_ssh_config("Host a b\nHost b\n  User bob\n");
  EXPECT_EQ(item(items, "a").host.username, "alice");
  EXPECT_EQ(item(items, "b").host.username, "bob");
  ::unsetenv("USER");
  items = config::parse_ssh_config("Host a\n");
  // An unset variable gives an empty name rather than an issue. Such a host is stopped later, when
  // prepare_import requires a user name.
  EXPECT_EQ(items[0].host.username, "");
  ::setenv("USER", "bad\xFF", 1);
  // The byte FF cannot occur in UTF-8, so this value is treated as if no user were known.
  items = config::parse_ssh_config("Host a\n");
  EXPECT_EQ(items[0].host.username, "");
}

TEST_F(Reader, CarriageReturnsAndLineNumbers) {
  const auto items = config::parse_ssh_config("Host a\r\n\r\n  Bogus 1\r\n  Port 7\rx");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].issues.front(), "text:3: Unsupported option: Bogus");
  // A lone carriage return stays in its line.
  EXPECT_EQ(items[0].issues.back(), "text:4: Invalid port");
}

// The limit is inclusive: 2048 aliases pass and the next new one replaces the result with the
// limit item.
TEST_F(Reader, AliasLimit) {
  std::string text;
  for (int i = 0; i < 2048; ++i) text += "Host h" + std::to_string(i) + "\n";
  const auto at_limit = config::parse_ssh_config(text);
  EXPECT_EQ(at_limit.size(), 2048u);
  // Repeated spellings of known aliases do not count.
  EXPECT_EQ(config::parse_ssh_config(text + "Host H0 h1\n").size(), 2048u);
  EXPECT_TRUE(is_limit(config::parse_ssh_config(text + "Host one_more\n")));
}

TEST_F(Reader, LineLimitCountsBlankLines) {
  // "Host a" and 49999 blank lines make exactly 50000 lines.
  std::string text = "Host a\n" + std::string(49999, '\n');
  EXPECT_EQ(config::parse_ssh_config(text).size(), 1u);
  // The last newline is exchanged for an x: the final line now has no line ending but still counts
  // as number 50000.
  EXPECT_EQ(config::parse_ssh_config(text.substr(0, text.size() - 1) + "x").size(), 1u);
  EXPECT_TRUE(is_limit(config::parse_ssh_config(text + "\n")));
  EXPECT_TRUE(is_limit(config::parse_ssh_config(text + "x")));
}

TEST_F(Reader, ByteLimit) {
  // The padding is one long comment, so the text reaches the byte limit with two lines and one
  // alias and touches no other limit.
  std::string text = "Host a\n#";
  text += std::string(config::kMaxConfigBytes - text.size(), 'x');
  EXPECT_EQ(config::parse_ssh_config(text).size(), 1u);
  EXPECT_TRUE(is_limit(config::parse_ssh_config(text + "x")));
}

TEST_F(Reader, MatchBudget) {
  // 1,000 wildcard blocks of one entry each besides the global block.
  std::string wild;
  // The patterns match none of the aliases used below. Checking them costs budget all the same.
  for (int i = 0; i < 1000; ++i) wild += "Host *x" + std::to_string(i) + "\n  Port 1\n";
  std::string within = wild;
  for (int i = 0; i < 998; ++i) within += "Host a" + std::to_string(i) + "\n";
  // Each alias also has its own block: 998 × (1 + 1,001) × 2 = 1,999,992.
  EXPECT_EQ(config::parse_ssh_config(within).size(), 998u);
  // Even if only the number of aliases grew, 999 × 1,002 × 2 = 2,001,996 would pass the limit of
  // 2,000,000.
  EXPECT_TRUE(is_limit(config::parse_ssh_config(within + "Host one_more\n")));
}

TEST_F(Reader, LimitItemShape) {
  // Asks for the item directly, without a text that breaks a limit. Its issue alone would make
  // prepare_import refuse it if it were selected.
  const auto items = config::import_limit();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].host.id, "Configuration exceeds limits@invalid");
  EXPECT_EQ(items[0].host.address, "invalid");
  EXPECT_EQ(items[0].host.username, "");
  EXPECT_TRUE(items[0].notes.empty());
  EXPECT_EQ(items[0].issue_messages[0].key, "core.ssh.configuration.limits.128.files.4.3df0ce65");
  // The limits concern the configuration as a whole, so no line is named.
  EXPECT_EQ(items[0].issue_messages[0].context, std::nullopt);
}

// A configuration of the kind people keep: a bastion, hosts behind it,
// keys, ports, forwards and a catch-all block.
TEST_F(Reader, RealisticConfiguration) {
  ::setenv("USER", "alice", 1);
  const char* text = R"(# Work
Host bastion
  HostName bastion.example.com
  User ops
  Port 2222
  IdentityFile ~/.ssh/id_ed25519

Host web1 web2 web3
  HostName %h.internal.example.com
  ProxyJump bastion

Host db-primary
  HostName 10.0.1.10
  User postgres
  ProxyJump bastion
  LocalForward 5432 localhost:5432

Host db-replica
  HostName 10.0.1.11
  ProxyJump bastion,db-primary

Host cache
  HostName 10.0.2.5
  Port 6380

Host gitlab
  HostName gitlab.example.com
  User git
  IdentityFile ~/.ssh/gitlab
  IdentitiesOnly yes

Host legacy
  HostName legacy.example.com
  Port 2022
  StrictHostKeyChecking no
  PreferredAuthentications password,keyboard-interactive

Host build
  HostName build.example.com
  ConnectTimeout 20
  ServerAliveInterval 30
  ServerAliveCountMax 5
  ControlMaster auto
  ControlPersist 10m

Host home-nas
  HostName 192.168.1.20
  User admin
  Port 8022

Host *
  ServerAliveInterval 60
  TCPKeepAlive yes
  IdentityFile ~/.ssh/id_rsa
)";
  const auto items = config::parse_ssh_config(text);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.host.name);
  // Hosts appear in the order of their first mention, and the catch-all block adds none.
  EXPECT_EQ(names, (std::vector<std::string>{"bastion", "web1", "web2", "web3", "db-primary", "db-replica", "cache",
                                             "gitlab", "legacy", "build", "home-nas"}));

  const auto& bastion = item(items, "bastion");
  EXPECT_EQ(bastion.host.address, "bastion.example.com");
  EXPECT_EQ(bastion.host.username, "ops");
  EXPECT_EQ(bastion.host.port, 2222);
  EXPECT_EQ(bastion.host.auth, "key");
  // The host has its own key, and the catch-all block names another. Since the catch-all applies
  // to every host here, each one with its own IdentityFile gets this issue.
  EXPECT_EQ(bastion.issues,
            (std::vector<std::string>{"text:54: Multiple IdentityFile entries cannot be combined automatically"}));
  // Both options come from the catch-all block; the host's own directives went into the profile's
  // fields.
  EXPECT_EQ(json::write(bastion.host.options), R"({"keepalive":60,"tcp_keepalive":true})");

  const auto& web2 = item(items, "web2");
  // The three names share one block, yet each gets its own address because %h is replaced per
  // alias.
  EXPECT_EQ(web2.host.address, "web2.internal.example.com");
  EXPECT_EQ(web2.host.username, "alice");
  EXPECT_EQ(web2.host.jumps, (std::vector<std::string>{"bastion"}));
  // The key comes from the catch-all block, as this host names none. It is the only entry, so
  // there is no issue.
  EXPECT_EQ(web2.host.auth, "key");
  EXPECT_TRUE(web2.issues.empty());
  EXPECT_TRUE(web2.host.validate());

  const auto& primary = item(items, "db-primary");
  EXPECT_EQ(primary.host.address, "10.0.1.10");
  EXPECT_EQ(primary.host.username, "postgres");
  // A forward has no counterpart in the profile and is reported, while the other directives of the
  // block still take effect.
  EXPECT_EQ(primary.issues, (std::vector<std::string>{"text:16: Unsupported option: LocalForward"}));

  EXPECT_EQ(item(items, "db-replica").host.jumps, (std::vector<std::string>{"bastion", "db-primary"}));
  EXPECT_EQ(item(items, "cache").host.port, 6380);

  const auto& gitlab = item(items, "gitlab");
  EXPECT_EQ(gitlab.host.options.at("identities_only"), true);
  EXPECT_EQ(gitlab.issues.size(), 1u);

  const auto& legacy = item(items, "legacy");
  EXPECT_EQ(legacy.host.options.at("host_key_checking"), "no");
  EXPECT_EQ(legacy.host.options.at("preferred_authentications"), (nlohmann::json{"password", "keyboard-interactive"}));
  // One note comes from StrictHostKeyChecking and one from the catch-all's IdentityFile.
  EXPECT_EQ(legacy.notes.size(), 2u);

  const auto& build = item(items, "build");
  // The host's own interval of 30 comes before the catch-all's 60 and wins; TCPKeepAlive is set
  // only in the catch-all and is added.
  EXPECT_EQ(json::write(build.host.options),
            R"({"keepalive":30,"keepalive_max":5,"openssh_controlmaster":"auto","openssh_controlpersist":"10m",)"
            R"("tcp_keepalive":true,"timeout":20})");
  // Two Control directives stand in the block, but their common note appears once. The notes are
  // filtered because the key note is among them too.
  EXPECT_EQ(std::count_if(build.notes.begin(), build.notes.end(),
                          [](const std::string& n) { return n.starts_with("ControlMaster /"); }),
            1);

  const auto& nas = item(items, "home-nas");
  EXPECT_EQ(nas.host.id, "home-nas@home-nas");
  EXPECT_EQ(nas.host.address, "192.168.1.20");
  EXPECT_EQ(nas.host.port, 8022);
  EXPECT_EQ(nas.host.auth, "key");
  EXPECT_TRUE(nas.issues.empty());

  // Effective options once imported, layered as a saved host is: the global
  // settings, no group, then the host's options and its own fields.
  const auto effective = [](const ImportItem& i) {
    const config::OptionLayer global =
        nlohmann::json{{"port", nullptr}, {"timeout", 15}, {"keepalive", 60}, {"keepalive_max", 3}};
    config::OptionLayer host = i.host.options;
    host["port"] = i.host.port;
    host["username"] = i.host.username;
    host["auth"] = i.host.auth;
    return json::write(config::resolve_config(global, {}, host, {}));
  };
  // The port is 22 with source "host" although the block sets none: the profile's default counts
  // as the host's value.
  EXPECT_EQ(effective(build),
            R"({"auth":{"value":"key","source":"host"},"keepalive":{"value":30,"source":"host"},)"
            R"("keepalive_max":{"value":5,"source":"host"},"openssh_controlmaster":{"value":"auto","source":"host"},)"
            R"("openssh_controlpersist":{"value":"10m","source":"host"},"port":{"value":22,"source":"host"},)"
            R"("tcp_keepalive":{"value":true,"source":"host"},"timeout":{"value":20,"source":"host"},)"
            R"("username":{"value":"alice","source":"host"}})");
  // keepalive is 60 in both layers, but the source is "host", because the catch-all block wrote it
  // into the item during import. keepalive_max and timeout are set nowhere in the text for this
  // host and fall through to the global layer.
  EXPECT_EQ(effective(nas),
            R"({"auth":{"value":"key","source":"host"},"keepalive":{"value":60,"source":"host"},)"
            R"("keepalive_max":{"value":3,"source":"global"},"port":{"value":8022,"source":"host"},)"
            R"("tcp_keepalive":{"value":true,"source":"host"},"timeout":{"value":15,"source":"global"},)"
            R"("username":{"value":"admin","source":"host"}})");

  // What the preview sends: every member of every item, in order.
  const std::string written = json::write(items);
  EXPECT_TRUE(
      written.starts_with(R"([{"host":{"id":"bastion@bastion","name":"bastion","address":"bastion.example.com")"));
  const auto& first = json::to_value(items[0]);
  for (const char* member : {"host", "issues", "notes", "issue_messages", "note_messages"})
    EXPECT_TRUE(first.contains(member)) << member;
}

}  // namespace
