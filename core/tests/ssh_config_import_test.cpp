// The directive mapping onto a host profile with its notes and issues, the
// time and ProxyCommand checks, the shell quoting of substituted values
// (run through /bin/sh), the layering of options, and the import step that
// turns selected items into hosts to store.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/config/ssh_import.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/shell.hpp"

namespace {

namespace config = tarno::core::config;
namespace json = tarno::json;
using config::ImportItem;
using tarno::protocol::HostProfile;

// The common starting profile: name and address are both "web", the user is "alice". It is built
// anew on each call, so a directive applied in one case leaves nothing behind for the next. The
// expected profiles come from this function too, so both sides of a comparison share one baseline.
ImportItem fresh() {
  ImportItem item;
  item.host = HostProfile::create("web", "web", "alice");
  return item;
}

// The item after one directive, written as JSON so a case can state
// everything that changed in one text.
struct Outcome {
  std::string host;  // the profile's compact JSON
  std::vector<std::string> notes;
  std::vector<std::string> issues;
};

// Applies exactly one directive to a new item. The whole profile is serialized rather than one
// field, so a case also fails when the directive changes something it should have left alone.
Outcome outcome_of(std::string_view keyword, std::string_view value) {
  ImportItem item = fresh();
  config::apply(item, keyword, value);
  return {json::write(item.host), item.notes, item.issues};
}

// `change` is one JSON member without braces: "port":2222 is wrapped to {"port":2222} before
// parsing. Passing the patched value through HostProfile and the normal writer gives the expected
// text the same member order and format as the actual one, so the two can be compared as strings.
std::string host_with(std::string_view change) {
  // The profile of fresh() with one member replaced by `change`.
  nlohmann::json v = json::to_value(fresh().host);
  auto patch = nlohmann::json::parse("{" + std::string(change) + "}");
  // Members are replaced whole, not merged. A change to "options" must therefore list every option
  // the case expects.
  for (const auto& member : patch.items()) v[member.key()] = member.value();
  auto h = json::read<HostProfile>(v);
  return json::write(*h);
}

// Expected for a refused directive, which must leave no partial change, and also for accepted
// values that mean nothing to set, such as ProxyJump none.
const std::string kUnchanged = json::write(fresh().host);
// In the table below a note goes with a directive that was applied, while an issue goes with one
// that was refused.
const std::string kIdentityNote = "Import the private key into Tarno, then select that identity for this host.";
const std::string kProxyNote =
    "ProxyCommand executes a local command when connecting. Previewing and importing do not execute it.";
// Expected for the values "off" and "no"; "yes" and "accept-new" get the text of kOwnStore
// instead.
const std::string kFirstFingerprint =
    "StrictHostKeyChecking: The first fingerprint is recorded automatically. Tarno still blocks connections when a "
    "saved fingerprint changes.";
const std::string kOwnStore =
    "StrictHostKeyChecking: Tarno uses its own fingerprint store and does not read OpenSSH known_hosts";
// One text covers all three Control directives, which is why an item using several of them should
// show it only once.
const std::string kControlNote =
    "ControlMaster / ControlPersist / ControlPath are preserved. Tarno uses its own connection pool rather than "
    "OpenSSH control sockets or persistence settings.";

// Each row pins everything one directive does: the resulting profile, the notes and the issues.
// Keywords match in any case, and messages repeat the spelling that was given, so "identitiesonly"
// stays lower case in its issue. Values are case-sensitive: "Yes", "ASK" and "Auto" are refused.
TEST(Apply, DirectiveTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* keyword;
    // A std::string rather than a char pointer, because one row builds a value of 16385
    // characters.
    std::string value;
    std::string host;
    V notes;
    V issues;
  };
  // Rows sit on the edges of the accepted ranges. A port may have a leading plus and runs from 1
  // to 65535. The timeout takes 4294967295, the largest unsigned 32-bit number, and refuses one
  // more. ProxyJump splits at each comma without trimming or dropping pieces, so "a, b" gives "a"
  // and " b", and "a,,b" gives three entries with an empty one in the middle.
  // PreferredAuthentications does not trim either, so there the blank after the comma makes the
  // whole list invalid.
  const Case cases[] = {
      {"User", "bob", host_with(R"("username":"bob")"), {}, {}},
      {"PORT", "+2222", host_with(R"("port":2222)"), {}, {}},
      {"Port", "65535", host_with(R"("port":65535)"), {}, {}},
      {"Port", "0", kUnchanged, {}, {"Invalid port"}},
      {"Port", "65536", kUnchanged, {}, {"Invalid port"}},
      {"Port", "22x", kUnchanged, {}, {"Invalid port"}},
      {"Port", "", kUnchanged, {}, {"Invalid port"}},
      {"Port", "+", kUnchanged, {}, {"Invalid port"}},
      {"HostName", "%h.example.net", host_with(R"("address":"%h.example.net")"), {}, {}},
      {"ProxyJump", "a, b", host_with(R"("jumps":["a"," b"])"), {}, {}},
      {"ProxyJump", "a,,b", host_with(R"("jumps":["a","","b"])"), {}, {}},
      {"ProxyJump", "none", kUnchanged, {}, {}},
      {"IdentityFile", "~/.ssh/id_ed25519", host_with(R"("auth":"key")"), {kIdentityNote}, {}},
      {"IdentityFile", "none", kUnchanged, {}, {}},
      {"TCPKeepAlive", "Yes", kUnchanged, {}, {"TCPKeepAlive requires yes or no"}},
      {"tcpkeepalive", "no", host_with(R"("options":{"tcp_keepalive":false})"), {}, {}},
      {"IdentitiesOnly", "yes", host_with(R"("options":{"identities_only":true})"), {}, {}},
      {"identitiesonly", "true", kUnchanged, {}, {"identitiesonly requires yes or no"}},
      {"ProxyCommand", "nc %h %p", host_with(R"("options":{"proxy_command":"nc %h %p"})"), {kProxyNote}, {}},
      {"ProxyCommand", "none", kUnchanged, {}, {}},
      {"ProxyCommand", "nc %h %d", kUnchanged, {}, {"ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"}},
      {"ProxyCommand", "nc %h %", kUnchanged, {}, {"ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"}},
      {"ProxyCommand",
       std::string(16385, 'x'),
       kUnchanged,
       {},
       {"ProxyCommand is empty, too long, or contains control characters"}},
      {"ConnectTimeout", "4294967295", host_with(R"("options":{"timeout":4294967295})"), {}, {}},
      {"ConnectTimeout", "+15", host_with(R"("options":{"timeout":15})"), {}, {}},
      {"ConnectTimeout", "4294967296", kUnchanged, {}, {"Invalid number: ConnectTimeout"}},
      {"ConnectTimeout", "-1", kUnchanged, {}, {"Invalid number: ConnectTimeout"}},
      {"ConnectTimeout", "-", kUnchanged, {}, {"Invalid number: ConnectTimeout"}},
      {"ServerAliveInterval", "30", host_with(R"("options":{"keepalive":30})"), {}, {}},
      {"ServerAliveCountMax", "3", host_with(R"("options":{"keepalive_max":3})"), {}, {}},
      {"serveralivecountmax", "three", kUnchanged, {}, {"Invalid number: serveralivecountmax"}},
      {"StrictHostKeyChecking",
       "accept-new",
       host_with(R"("options":{"host_key_checking":"accept-new"})"),
       {kOwnStore},
       {}},
      {"StrictHostKeyChecking", "yes", host_with(R"("options":{"host_key_checking":"yes"})"), {kOwnStore}, {}},
      {"StrictHostKeyChecking", "off", host_with(R"("options":{"host_key_checking":"off"})"), {kFirstFingerprint}, {}},
      {"StrictHostKeyChecking", "no", host_with(R"("options":{"host_key_checking":"no"})"), {kFirstFingerprint}, {}},
      {"StrictHostKeyChecking", "ASK", kUnchanged, {}, {"Invalid StrictHostKeyChecking"}},
      {"PreferredAuthentications",
       "publickey,password",
       host_with(R"("options":{"preferred_authentications":["publickey","password"]})"),
       {},
       {}},
      {"PreferredAuthentications",
       "publickey, password",
       kUnchanged,
       {},
       {"PreferredAuthentications supports publickey,password,keyboard-interactive"}},
      {"PreferredAuthentications",
       "",
       kUnchanged,
       {},
       {"PreferredAuthentications supports publickey,password,keyboard-interactive"}},
      {"ControlMaster", "autoask", host_with(R"("options":{"openssh_controlmaster":"autoask"})"), {kControlNote}, {}},
      {"ControlMaster", "Auto", kUnchanged, {}, {"Invalid ControlMaster"}},
      {"ControlPersist", "1h30m", host_with(R"("options":{"openssh_controlpersist":"1h30m"})"), {kControlNote}, {}},
      {"ControlPersist", "forever", kUnchanged, {}, {"Invalid ControlPersist"}},
      {"ControlPath",
       "~/.ssh/cm-%r@%h:%p",
       host_with(R"("options":{"openssh_controlpath":"~/.ssh/cm-%r@%h:%p"})"),
       {kControlNote},
       {}},
      {"controlpath", "", kUnchanged, {}, {"Invalid controlpath"}},
      {"ForwardAgent", "yes", kUnchanged, {}, {"Unsupported option: ForwardAgent"}},
      {"invalid_syntax", "User \"x", kUnchanged, {}, {"Unsupported option: invalid_syntax"}},
  };
  for (const auto& c : cases) {
    const Outcome o = outcome_of(c.keyword, c.value);
    // Names the row in a failure. The value is cut to 40 characters so the 16385-character case
    // does not flood the output.
    const std::string what = std::string(c.keyword) + " " + c.value.substr(0, 40);
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    EXPECT_EQ(o.host, c.host) << what;
    EXPECT_EQ(o.notes, c.notes) << what;
    EXPECT_EQ(o.issues, c.issues) << what;
  }
}

// An item keeps each note and issue twice: as display text and as a structured message with a key
// and arguments. The two lists must agree index by index, since a reader may use either one.
TEST(Apply, MessagesMatchTheirTexts) {
  ImportItem item = fresh();
  config::apply(item, "TCPKeepAlive", "maybe");
  config::apply(item, "IdentityFile", "x");
  ASSERT_EQ(item.issue_messages.size(), 1u);
  EXPECT_EQ(item.issue_messages[0].key, "core.key.requires.yes.or.no.f350605f");
  // The keyword is an argument and not part of the key, so one message serves every directive that
  // takes yes or no.
  EXPECT_EQ(item.issue_messages[0].args, (std::vector<std::string>{"TCPKeepAlive"}));
  ASSERT_EQ(item.note_messages.size(), 1u);
  EXPECT_EQ(item.note_messages[0].key, "core.identity.config_import");
  EXPECT_EQ(item.notes[0], item.note_messages[0].display());
}

// Three directives that carry the same note are applied in turn. All must take effect, but the
// note is added by the first and not repeated by the others.
TEST(Apply, ControlNoteAppearsOnce) {
  ImportItem item = fresh();
  config::apply(item, "ControlMaster", "auto");
  config::apply(item, "ControlPersist", "10m");
  config::apply(item, "ControlPath", "/tmp/cm");
  EXPECT_EQ(item.host.options.at("openssh_controlmaster"), "auto");
  EXPECT_EQ(item.host.options.at("openssh_controlpersist"), "10m");
  EXPECT_EQ(item.notes, std::vector<std::string>{kControlNote});
}

// A time is a run of numbers, each followed by a unit, where the last unit may be left out: "5m10"
// is accepted. The units are lower case s, m, h, d and w.
TEST(ValidTime, Forms) {
  for (const char* ok : {"30", "30s", "1h30m", "5m10", "0", "1w2d3h4m5s"}) EXPECT_TRUE(config::valid_time(ok)) << ok;
  // Each unit needs digits directly before it: in "10hm" the m has none, and "m5" starts with a
  // unit. Signs, fractions, blanks and an upper-case S are refused as well.
  for (const char* bad : {"", "h", "10hm", "10S", "-5", "1.5h", "5 m", "m5"})
    EXPECT_FALSE(config::valid_time(bad)) << bad;
}

// There are two kinds of refusal: a wrong placeholder, and a command whose length or characters
// are not acceptable whatever its placeholders are.
TEST(ValidateProxyCommand, Rules) {
  const std::string placeholders = "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders";
  const std::string shape = "ProxyCommand is empty, too long, or contains control characters";
  struct Case {
    std::string command;
    std::string error;  // empty: accepted
  };
  // Percent signs are read in pairs from the left. "%%h" is a literal percent followed by h, while
  // "%%%" is one literal percent and then a lone one, which is refused. The length limit is
  // inclusive: 16384 characters pass and 16385 do not. The bytes C2 85 are U+0085, a control
  // character outside ASCII, so the control check has to look at code points and not only at low
  // bytes.
  const Case cases[] = {
      {"nc %h %p", ""},
      {"ssh -W %h:%p -l %r %n", ""},
      {"echo 100%%", ""},
      {"echo %%h", ""},
      {"echo %%%", placeholders},
      {"nc %h %d", placeholders},
      {"nc %H", placeholders},
      {"nc %", placeholders},
      {"", shape},
      {std::string(16384, 'x'), ""},
      {std::string(16385, 'x'), shape},
      {"nc\t%h", shape},
      {"nc \xC2\x85", shape},
      {"nc %h\n", shape},
  };
  for (const auto& c : cases) {
    auto r = config::validate_proxy_command(c.command);
    // Success is turned into an empty string, so one comparison covers both accepted and refused
    // commands.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error) << c.command.substr(0, 40);
  }
}

// Runs `command` with /bin/sh -c in `dir` and returns what it printed.
std::string run_shell(const std::string& command, const std::filesystem::path& dir) {
  // popen hands this line to a shell of its own, so the command is quoted once more. The outer
  // shell removes that layer, and the inner /bin/sh receives the command exactly as it was
  // expanded. The && keeps the command from running in another directory when cd fails.
  const std::string line =
      "cd " + tarno::text::quote_posix(dir.string()) + " && /bin/sh -c " + tarno::text::quote_posix(command);
  // Mode "r" connects only standard output; error messages of the command are not part of the
  // returned text.
  FILE* pipe = ::popen(line.c_str(), "r");
  // A failure comes back as text that no case expects, so the calling test fails with a readable
  // value.
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(ExpandProxyCommand, SubstitutesEveryPlaceholder) {
  // The four values all differ, so a mix-up shows in the result: %n is the name, %h the address,
  // %r the user name and %p the port.
  HostProfile host = HostProfile::create("web-1", "10.0.0.5", "deploy");
  host.port = 2222;
  auto r = config::expand_proxy_command("ssh -W %h:%p -l %r gw # %n 100%%", host);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ssh -W '10.0.0.5':'2222' -l 'deploy' gw # 'web-1' 100%");
}

// Quoting is not the only protection: values with certain characters are refused before anything
// is substituted, and the error names the placeholder concerned.
TEST(ExpandProxyCommand, RefusesUnsafeValuesAndBadCommands) {
  struct Case {
    const char* command;
    const char* address;
    const char* name;
    const char* error;
  };
  // A blank, a command substitution, a non-ASCII letter and an empty value are each refused. The
  // row with %x fails on the command itself, although its host values are fine. The last row, with
  // a null error, shows that the same command works with plain values.
  const Case cases[] = {
      {"nc %h %p", "a b", "n", "ProxyCommand %h contains unsafe shell characters"},
      {"nc %h %p", "$(reboot)", "n", "ProxyCommand %h contains unsafe shell characters"},
      {"nc %h %n", "a", "My host", "ProxyCommand %n contains unsafe shell characters"},
      {"nc %h %n", "a", "caf\xC3\xA9", "ProxyCommand %n contains unsafe shell characters"},
      {"nc %h %n", "a", "", "ProxyCommand %n contains unsafe shell characters"},
      {"nc %x", "a", "n", "ProxyCommand supports only %%, %h, %p, %n, and %r placeholders"},
      {"nc %h %n", "a", "n", nullptr},
  };
  for (const auto& c : cases) {
    // create takes the name first and the address second, the reverse of the columns in the table.
    HostProfile host = HostProfile::create(c.name, c.address, "u");
    auto r = config::expand_proxy_command(c.command, host);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.command;
    } else {
      // ASSERT here, because the next line reads the error, which exists only after a refusal.
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().display(), c.error) << c.command;
    }
  }
  HostProfile host = HostProfile::create("n", "a", "u");
  auto r = config::expand_proxy_command("nc %h %r", host);
  ASSERT_TRUE(r);
  // Only the user name changes between the two calls, so the refusal can come from nothing but %r
  // and its semicolon.
  host.username = "u;x";
  r = config::expand_proxy_command("nc %h %r", host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "core.proxycommand.token.contains.unsafe.shell.characters.da791719");
  // The argument is the bare letter; the percent sign belongs to the message text.
  EXPECT_EQ(r.error().args, (std::vector<std::string>{"r"}));
}

// A value that could be a glob pattern stays the literal text in every
// quoting context of the command, even with files it would match present.
TEST(ExpandProxyCommand, ValuesStayLiteralWordsInTheShell) {
  tarno::testing::TempDir dir;
  // Each temporary stream creates an empty file and closes it at the end of the statement. The
  // names "a" and "b" are the two that the pattern [ab] matches.
  std::ofstream(dir / "a");
  std::ofstream(dir / "b");
  // The brackets pass the character check, so here the quoting alone must keep the value literal.
  // The port is not set and shows up as 22 in the second case.
  HostProfile host = HostProfile::create("n", "[ab]", "u");
  struct Case {
    const char* command;
    const char* printed;
  };
  // The contexts are: a bare word, a word with text around it, single quotes, double quotes, after
  // a backslash, after a quote closed and reopened around an escaped one, and after an escaped
  // double quote. One fixed form of quoting cannot serve them all: single quotes put inside double
  // quotes would be printed as part of the word, and an opening quote after a backslash would lose
  // its effect.
  const Case cases[] = {
      {"for w in %h; do echo \"<$w>\"; done", "<[ab]>\n"},
      {"for w in x%h:%p; do echo \"<$w>\"; done", "<x[ab]:22>\n"},
      {"for w in '%h x'; do echo \"<$w>\"; done", "<[ab] x>\n"},
      {"for w in \"%h x\"; do echo \"<$w>\"; done", "<[ab] x>\n"},
      {"for w in \\%h; do echo \"<$w>\"; done", "<[ab]>\n"},
      {"for w in 'it'\\''s %h'; do echo \"<$w>\"; done", "<it's [ab]>\n"},
      {"for w in \"a\\\"%h\"; do echo \"<$w>\"; done", "<a\"[ab]>\n"},
  };
  // The control run. An unquoted [ab] must list both files; otherwise the cases below would pass
  // even with no quoting at all.
  ASSERT_EQ(run_shell("for w in [ab]; do echo \"<$w>\"; done", dir.path()), "<a>\n<b>\n")
      << "the shell does not expand patterns here";
  for (const auto& c : cases) {
    auto r = config::expand_proxy_command(c.command, host);
    ASSERT_TRUE(r) << c.command << ": " << r.error().display();
    EXPECT_EQ(run_shell(*r, dir.path()), c.printed) << c.command << " -> " << *r;
  }
}

// The layers are passed from least to most specific: global, group, host, connection. Each
// resolved option records the layer its value came from.
TEST(ResolveConfig, MostSpecificLayerWins) {
  const auto object = [](const char* text) { return nlohmann::json::parse(text).get<config::OptionLayer>(); };
  // keepalive goes from 60 to the group's 30, timeout from 15 to the host's 5, and the global null
  // port gives way to the host's 2222.
  const auto r = config::resolve_config(object(R"({"timeout":15,"keepalive":60,"port":null})"),
                                        object(R"({"keepalive":30,"identities_only":true})"),
                                        object(R"({"timeout":5,"port":2222})"), object(R"({"debug":true})"));
  EXPECT_EQ(json::write(r),
            R"({"debug":{"value":true,"source":"connection"},"identities_only":{"value":true,"source":"group"},)"
            R"("keepalive":{"value":30,"source":"group"},"port":{"value":2222,"source":"host"},)"
            R"("timeout":{"value":5,"source":"host"}})");
  const config::OptionLayer empty;
  // No defaults are added: an option that no layer sets is absent from the result.
  EXPECT_EQ(json::write(config::resolve_config(empty, empty, empty, empty)), "{}");
}

// Builds an item as the parser would deliver it, with `jumps` still holding aliases.
// prepare_import has to turn those into host ids.
ImportItem importable(std::string name, std::vector<std::string> jumps = {}) {
  ImportItem item;
  item.host = HostProfile::create(name, name, "alice");
  item.host.jumps = std::move(jumps);
  return item;
}

// Covers the choice of items by name and the order in which a jump alias is looked up: first among
// the hosts imported together, then among the saved ones.
TEST(PrepareImport, SelectsValidatesAndBindsJumps) {
  const std::vector<ImportItem> items{importable("web", {"bastion"}), importable("bastion"), importable("skipped")};
  // Has the same name as an imported item but another id, so the jump of "web" shows which of the
  // two was picked.
  HostProfile saved = HostProfile::create("bastion", "old", "root");
  saved.id = "saved-bastion";
  HostProfile other = HostProfile::create("db", "db", "root");
  other.id = "saved-db";
  // "skipped" is left out, and "not-in-config" names no item. The second is ignored rather than
  // refused, so exactly two hosts come back.
  const std::vector<std::string> names{"web", "bastion", "not-in-config"};
  auto hosts = config::prepare_import(items, names, std::vector{saved, other});
  ASSERT_TRUE(hosts) << hosts.error().message;
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].name, "web");
  // Each host gets a new id of 36 characters, the length of a UUID in text form, in place of the
  // one it had as an item.
  EXPECT_EQ((*hosts)[0].id.size(), 36u);
  EXPECT_NE((*hosts)[0].id, (*hosts)[1].id);
  // The imported bastion wins over the saved host of that name.
  EXPECT_EQ((*hosts)[0].jumps, std::vector<std::string>{(*hosts)[1].id});

  const std::vector<ImportItem> to_saved{importable("app", {"db"})};
  hosts = config::prepare_import(to_saved, std::vector<std::string>{"app"}, std::vector{saved, other});
  ASSERT_TRUE(hosts);
  // No selected item is called "db", so the alias falls back to the saved host and takes its
  // stored id.
  EXPECT_EQ((*hosts)[0].jumps, std::vector<std::string>{"saved-db"});

  // An empty selection succeeds with no hosts; it does not mean "import all".
  hosts = config::prepare_import(items, std::vector<std::string>{}, std::vector{saved});
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
}

// One selected host that cannot be imported refuses the whole call, so a caller never stores part
// of a selection.
TEST(PrepareImport, Refusals) {
  ImportItem with_issues = importable("broken");
  with_issues.issue(tarno::protocol::localization::message("core.invalid.port.fc5e78c8"));
  with_issues.issue(tarno::protocol::localization::message("core.unsupported.option.key.c398d935", {"Match"}));
  ImportItem invalid = importable("bad");
  invalid.host.username = "";
  struct Case {
    std::vector<ImportItem> items;
    std::vector<std::string> names;
    const char* code;
    const char* message;
  };
  // In the first row "fine" would pass alone but is refused together with "broken". The issues are
  // joined with U+FF1B, the full-width semicolon, whose bytes are EF BC 9B. In the fourth row
  // "bastion" exists in the configuration, yet its alias does not resolve because it was not
  // selected.
  const Case cases[] = {
      {{with_issues, importable("fine")},
       {"broken", "fine"},
       "invalid_input",
       "Invalid port\xEF\xBC\x9BUnsupported option: Match"},
      {{invalid}, {"bad"}, "invalid_input", "Name, address, username, and a valid port are required"},
      {{importable("web", {"nowhere"})},
       {"web"},
       "invalid_input",
       "Jump alias nowhere was not selected for import and is not a saved host"},
      {{importable("web", {"bastion"}), importable("bastion")},
       {"web"},
       "invalid_input",
       "Jump alias bastion was not selected for import and is not a saved host"},
      // Host a with ProxyJump a: the alias becomes the host's own new id.
      {{importable("a", {"a"})}, {"a"}, "invalid_input", "A host cannot be its own jump host"},
  };
  for (const auto& c : cases) {
    // No saved hosts are passed, so a jump alias can resolve only within the selection.
    auto r = config::prepare_import(c.items, c.names, std::vector<HostProfile>{});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto joined =
      config::prepare_import(std::vector{with_issues}, std::vector<std::string>{"broken"}, std::vector<HostProfile>{});
  EXPECT_TRUE(joined.error().data.is_null()) << "issue texts carry no localized data";
  // Not selected, so its issues do not matter.
  EXPECT_TRUE(config::prepare_import(std::vector{with_issues, importable("fine")}, std::vector<std::string>{"fine"},
                                     std::vector<HostProfile>{}));
}

TEST(PrepareImport, SelfJumpFromAParsedConfiguration) {
  // The same self-jump as above, this time starting from configuration text. The User line keeps
  // the result independent of the USER environment variable, which this test does not set.
  const auto items = config::parse_ssh_config("Host a\n  ProxyJump a\n  User u\n");
  auto r = config::prepare_import(items, std::vector<std::string>{"a"}, std::vector<HostProfile>{});
  ASSERT_FALSE(r);
  // A refusal with a single cause carries its message key in the error data, unlike the joined
  // issue texts above.
  EXPECT_EQ(r.error().data["i18n"]["key"], "core.a.host.cannot.be.its.own.cc4ad1e8");
}

TEST(ImportItemJson, WritesAllMembersAndReadsBack) {
  ImportItem item = fresh();
  // One refused and one accepted directive, so that both the issue lists and the note lists have
  // an entry to write.
  config::apply(item, "Port", "0");
  config::apply(item, "IdentityFile", "k");
  // Sets a source by hand, as the parser would. The display text then starts with "text:3: ", so
  // the plain text on the next line is renewed to match it.
  item.issue_messages[0].context = "text:3";
  item.issues[0] = item.issue_messages[0].display();
  const std::string text = json::write(item);
  // "context" is written only where it is set: the issue message has it, the note message does
  // not.
  EXPECT_EQ(text, R"({"host":)" + json::write(item.host) + R"(,"issues":["text:3: Invalid port"],"notes":[")" +
                      kIdentityNote +
                      R"("],"issue_messages":[{"key":"core.invalid.port.fc5e78c8","args":[],"fallback":"Invalid port",)"
                      R"("context":"text:3"}],"note_messages":[{"key":"core.identity.config_import","args":[],)"
                      R"("fallback":")" +
                      kIdentityNote + R"("}]})");
  auto back = json::read_text<ImportItem>(text);
  ASSERT_TRUE(back) << back.error();
  // Writing the item again and comparing the texts checks every member of the round trip at once.
  EXPECT_EQ(json::write(*back), text);
  // Empty lists are written as [] and not left out, so a consumer can rely on all four members.
  EXPECT_EQ(json::write(ImportItem{}).find(R"("issues":[],"notes":[],"issue_messages":[],"note_messages":[])") !=
                std::string::npos,
            true);
}

}  // namespace
