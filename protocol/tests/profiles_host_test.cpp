// The saved host and its saved SSH sessions: the stored bytes, the reader's
// texts for both forms, and every validation rule with its message.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/protocol/host_profile.hpp"

namespace {

namespace json = tarno::json;
using tarno::protocol::HostProfile;
using tarno::protocol::SshTerminalProfile;

HostProfile valid_host() { return HostProfile::create("web", "web.example.net", "alice"); }

// Fills the struct by position, so the values must keep the order id, name, directory, command,
// run_on_reconnect. With a short id that is unique in its profile the result passes validation,
// which lets a test spoil one member at a time.
SshTerminalProfile session(std::string id, std::string name = "Logs") {
  return SshTerminalProfile{std::move(id), std::move(name), "", "", false};
}

// The English text of the validation error, or "ok".
std::string outcome(const HostProfile& h) {
  auto r = h.validate();
  return r ? "ok" : r.error().message;
}

// ---- SshTerminalProfile ----

TEST(TerminalProfile, WritesTheFiveMembersInOrder) {
  const std::string text = json::write(session("a"));
  EXPECT_EQ(text, R"({"id":"a","name":"Logs","directory":"","command":"","run_on_reconnect":false})");
  EXPECT_EQ(text.size(), 77u);
}

TEST(TerminalProfile, ReaderTexts) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // An absent member is refused, not defaulted, in both forms. Unknown members are skipped, but a
  // known one may come only once. The column in the trailing characters case is where the sixth
  // element starts: the first five with their bracket and commas fill columns 1 to 22.
  const Case cases[] = {
      {R"({"id":"a","name":"n","directory":"","command":""})", "missing field `run_on_reconnect`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","name":"n","directory":"","command":"","run_on_reconnect":true,"color":"red"})", nullptr},
      {R"(["a","n","d","c",true])", nullptr},
      {R"(["a","n"])", "invalid length 2, expected struct SshTerminalProfile with 5 elements"},
      {R"({"id":null,"name":"n","directory":"","command":"","run_on_reconnect":true})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","name":"n","directory":"","command":"","run_on_reconnect":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","id":"b","name":"n","directory":"","command":"","run_on_reconnect":true})", "duplicate field `id`"},
      {R"(["a","n","d","c",true,1])", "trailing characters at line 1 column 23"},
      {R"("a")", "invalid type: string \"a\", expected struct SshTerminalProfile"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<SshTerminalProfile>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from calling error() on a
      // successful result; the cases after it are then not run.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(TerminalProfile, ExtraMemberIsDroppedAndArrayFormMatchesObjectForm) {
  auto from_object = json::read_text<SshTerminalProfile>(
      R"({"color":"red","id":"a","name":"n","directory":"/d","command":"c","run_on_reconnect":true})");
  auto from_array = json::read_text<SshTerminalProfile>(R"(["a","n","/d","c",true])");
  ASSERT_TRUE(from_object && from_array);
  EXPECT_TRUE(same_content(*from_object, *from_array));
  EXPECT_EQ(json::write(*from_object),
            R"({"id":"a","name":"n","directory":"/d","command":"c","run_on_reconnect":true})");
}

TEST(TerminalProfile, LongerArrayFromValueIsInvalidLength) {
  // The same six elements as text give trailing characters with a column. A parsed value has no
  // text position, so the refusal gives the length of the whole array instead.
  auto r = json::read<SshTerminalProfile>(nlohmann::json::array({"a", "n", "d", "c", true, 1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 6, expected fewer elements in array");
}

// ---- HostProfile: writing ----

TEST(HostProfileWrite, MemberOrderNullsAndOmittedSessions) {
  // Covers two kinds of empty member: an unset optional is written as null and empty jumps and
  // options as [] and {}, while terminal_profiles leaves out its key when the list is empty.
  HostProfile h = valid_host();
  EXPECT_EQ(json::write(h),
            R"({"id":"web@web.example.net","name":"web","address":"web.example.net","port":22,"username":"alice",)"
            R"("group":"","auth":"agent","identity_id":null,"proxy_id":null,"jumps":[],"options":{}})");
  h.terminal_profiles.push_back(session("a"));
  h.identity_id = "k";
  EXPECT_EQ(json::write(h),
            R"({"id":"web@web.example.net","name":"web","address":"web.example.net","port":22,"username":"alice",)"
            R"("group":"","auth":"agent","identity_id":"k","proxy_id":null,"jumps":[],"options":{},)"
            R"("terminal_profiles":[{"id":"a","name":"Logs","directory":"","command":"","run_on_reconnect":false}]})");
}

TEST(HostProfileWrite, OptionOrderOfTheInputDoesNotChangeTheBytes) {
  auto a = json::read_text<HostProfile>(R"({"id":"x","options":{"tcp_keepalive":true,"keepalive":5}})");
  auto b = json::read_text<HostProfile>(R"({"options":{"keepalive":5,"tcp_keepalive":true},"id":"x"})");
  ASSERT_TRUE(a && b);
  // Pins the sorted order itself, keepalive before tcp_keepalive. The comparison of a with b would
  // also hold if both were written in some other common order.
  EXPECT_NE(json::write(*a).find(R"("options":{"keepalive":5,"tcp_keepalive":true})"), std::string::npos);
  EXPECT_EQ(json::write(*a), json::write(*b));
  EXPECT_EQ(a->revision(), b->revision());
  EXPECT_EQ(a->revision().size(), 64u);
}

TEST(HostProfileWrite, RevisionIsTheSha256OfTheStoredText) {
  // The well-known SHA-256 test digest for "abc" checks the hash and its lower-case hex form
  // without depending on any profile.
  EXPECT_EQ(tarno::protocol::revision_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const HostProfile h = valid_host();
  // Ties the revision to the writer: renaming, moving or leaving out a member in the output
  // changes the revision of a profile even if no setting changed.
  EXPECT_EQ(h.revision(), tarno::protocol::revision_of(json::write(h)));
}

TEST(HostProfileWrite, ValueFormRoundTrips) {
  HostProfile h = valid_host();
  h.jumps = {"b", "c"};
  h.options["timeout"] = 30;
  // Each inner pair starts with a string, so nlohmann builds an object here, not an array of
  // arrays. The keys are given as z, a to show that sorting also reaches nested objects.
  h.options["nested"] = nlohmann::json{{"z", 1}, {"a", 2}};
  h.terminal_profiles = {session("s1"), session("s2", "Build")};
  auto back = json::read<HostProfile>(json::to_value(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(*back), json::write(h));
  EXPECT_NE(json::write(h).find(R"("nested":{"a":2,"z":1})"), std::string::npos);
  const std::vector<HostProfile> list{h, valid_host()};
  EXPECT_EQ(json::write(list), "[" + json::write(h) + "," + json::write(valid_host()) + "]");
}

// ---- HostProfile: reading ----

TEST(HostProfileRead, EmptyObjectIsTheDefaultProfile) {
  auto h = json::read_text<HostProfile>("{}");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::write(*h), json::write(HostProfile{}));
  EXPECT_EQ(h->port, 22);
  EXPECT_EQ(h->auth, "agent");
  EXPECT_TRUE(h->terminal_profiles.empty());
}

TEST(HostProfileRead, ArrayFormByPosition) {
  // Four of the twelve positions are given. The array may stop early because the remaining members
  // take their defaults, whereas a session array must have all five.
  auto h = json::read_text<HostProfile>(R"(["id1","name1","addr1",2222])");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, "id1");
  EXPECT_EQ(h->name, "name1");
  EXPECT_EQ(h->address, "addr1");
  EXPECT_EQ(h->port, 2222);
  EXPECT_EQ(h->auth, "agent");
  EXPECT_TRUE(h->options.empty());

  auto full =
      json::read_text<HostProfile>(R"(["i","n","a",1,"u","g","key","k",null,["j"],{"o":1},[["s","S","","",false]]])");
  ASSERT_TRUE(full) << full.error();
  // Position 8 is identity_id and position 9 is proxy_id. The null there reads as an unset
  // optional and not as an empty string, which validate() would treat as a chosen proxy.
  EXPECT_EQ(full->identity_id, "k");
  EXPECT_FALSE(full->proxy_id);
  ASSERT_EQ(full->terminal_profiles.size(), 1u);
  EXPECT_EQ(full->terminal_profiles[0].name, "S");
}

TEST(HostProfileRead, ReaderTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Repeats are judged by place: a known member may not come twice, but unknown members and the
  // keys inside options may. Ports must fit 16 bits, so 70000 and -1 are invalid values, while the
  // string "22" is a wrong type and is not converted. Columns count from the start of the whole
  // text: the inner session array opens at column 23 and its sixth element is the 23rd character
  // within it, so the error is at 22 + 23 = 45.
  const Case cases[] = {
      {R"({"port":22,"port":23})", "duplicate field `port`"},
      {R"({"extra":{"deep":[1]},"id":"x"})", nullptr},
      {R"({"extra":1,"extra":2})", nullptr},
      {R"({"options":{"a":1,"a":2}})", nullptr},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"identity_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"jumps":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"options":[]})", "invalid type: sequence, expected a map"},
      {R"({"terminal_profiles":[{"id":"a"}]})", "missing field `name`"},
      {R"({"terminal_profiles":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"terminal_profiles":[["a","n","d","c",true,7]]})", "trailing characters at line 1 column 45"},
      {R"(["a","b","c",22,"u","g","agent",null,null,[],{},[],"extra"])", "trailing characters at line 1 column 52"},
      {"\"host\"", "invalid type: string \"host\", expected struct HostProfile"},
      {"7", "invalid type: integer `7`, expected struct HostProfile"},
      {"{} x", "trailing characters at line 1 column 4"},
      {" \t\n{}\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<HostProfile>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(HostProfileRead, RepeatedOptionKeepsItsLastValue) {
  auto h = json::read_text<HostProfile>(R"({"options":{"timeout":1,"timeout":9}})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->options.at("timeout"), 9);
}

TEST(HostProfileRead, EscapedMemberNamesAreTheSameMember) {
  // In a raw string the escape reaches the JSON reader untouched. The reader decodes it to p
  // before names are compared, so the second name is port again.
  auto r = json::read_text<HostProfile>(R"({"port":1,"\u0070ort":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `port`");
}

TEST(HostProfileRead, LongerArrayFromValueIsInvalidLength) {
  const auto v = nlohmann::json::array({"a", "b", "c", 22, "u", "g", "agent", nullptr, nullptr, nlohmann::json::array(),
                                        nlohmann::json::object(), nlohmann::json::array(), 1});
  auto r = json::read<HostProfile>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 13, expected fewer elements in array");
}

// ---- HostProfile: validate ----

TEST(HostProfileValidate, DefaultAndCreatedProfiles) {
  HostProfile h;
  EXPECT_EQ(outcome(h), "Name, address, username, and a valid port are required");
  h.id = "i";
  h.name = "n";
  h.address = "a";
  h.username = "u";
  EXPECT_EQ(outcome(h), "ok");

  const HostProfile created = HostProfile::create("db", "db.internal", "bob");
  // The id joins name and address with "@". In the last check of this test that makes 128 + 1 +
  // 128 = 257 bytes, which is refused although the name and the address alone would pass.
  EXPECT_EQ(created.id, "db@db.internal");
  EXPECT_EQ(created.port, 22);
  EXPECT_EQ(created.auth, "agent");
  EXPECT_EQ(outcome(created), "ok");
  EXPECT_EQ(outcome(HostProfile::create("db", "db.internal", "")),
            "Name, address, username, and a valid port are required");
  // Each field is within its limit; together with "@" the id is not.
  EXPECT_EQ(outcome(HostProfile::create(std::string(128, 'n'), std::string(128, 'a'), "u")),
            "Host fields or collections exceed the limit");
}

TEST(HostProfileValidate, ErrorCarriesCodeKeyAndArguments) {
  HostProfile h = valid_host();
  h.options["timeout"] = 0;
  auto r = h.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_input");
  EXPECT_EQ(r.error().message, "timeout must be between 1 and 300");
  EXPECT_EQ(r.error().data["i18n"]["key"], "core.key.must.be.between.min.and.5663a88f");
  // The arguments are compared as an array of three strings, so a numeric 1 would not match. The
  // parentheses keep the preprocessor from splitting the braces at their commas.
  EXPECT_EQ(r.error().data["i18n"]["args"], (nlohmann::json{"timeout", "1", "300"}));
}

// Each case makes one edit to a valid profile, or several where the order or the combination of
// rules matters. Many limits are tested on both sides, such as a name of 256 and of 257 bytes, so
// a bound that moves by one shows up.
TEST(HostProfileValidate, Rules) {
  using Edit = void (*)(HostProfile&);
  struct Case {
    const char* what;
    Edit edit;
    const char* expected;
  };
  // The cases keep only the pointers from c_str(), so these three strings must stay alive and
  // unchanged until the loop has ended.
  const std::string sizes = "Host fields or collections exceed the limit";
  const std::string terminal = "Check the SSH session name, directory and startup command.";
  const std::string conflict =
      "Choose either a saved proxy or ProxyCommand. A saved proxy cannot be combined with ProxyCommand on the jump "
      "route.";
  // Blank text counts as missing, also when it consists of ideographic spaces, so such a name gets
  // the required-fields message. Control characters are refused in address and username but
  // accepted in name. Fixed words are compared with their case, so auth Agent and host key Yes are
  // refused.
  const Case cases[] = {
      {"name of 256 bytes", [](HostProfile& h) { h.name = std::string(256, 'n'); }, "ok"},
      {"name of 257 bytes", [](HostProfile& h) { h.name = std::string(257, 'n'); }, sizes.c_str()},
      {"address of 1024 bytes", [](HostProfile& h) { h.address = std::string(1024, 'a'); }, "ok"},
      {"address of 1025 bytes", [](HostProfile& h) { h.address = std::string(1025, 'a'); }, sizes.c_str()},
      {"name of spaces", [](HostProfile& h) { h.name = "   "; },
       "Name, address, username, and a valid port are required"},
      {"name of 200 two-byte characters",
       [](HostProfile& h) {
         h.name.clear();
         // Each character takes two bytes in UTF-8, so 200 of them make 400 bytes and exceed the
         // limit of 256, which counts bytes and not characters.
         for (int i = 0; i < 200; ++i) h.name += "\xC3\xA9";
       },
       sizes.c_str()},
      {"name of ideographic spaces", [](HostProfile& h) { h.name = "\xE3\x80\x80\xE3\x80\x80"; },
       "Name, address, username, and a valid port are required"},
      {"port 0", [](HostProfile& h) { h.port = 0; }, "Name, address, username, and a valid port are required"},
      {"empty id", [](HostProfile& h) { h.id.clear(); }, "Name, address, username, and a valid port are required"},
      {"tab in address", [](HostProfile& h) { h.address = "a\tb"; }, "Address or username contains control characters"},
      {"C1 control in username", [](HostProfile& h) { h.username = "u\xC2\x85v"; },
       "Address or username contains control characters"},
      {"tab in name", [](HostProfile& h) { h.name = "a\tb"; }, "ok"},
      {"group of 257 bytes", [](HostProfile& h) { h.group = std::string(257, 'g'); }, sizes.c_str()},
      {"nine jumps", [](HostProfile& h) { h.jumps.assign(9, "j"); }, sizes.c_str()},
      {"jump of 257 bytes", [](HostProfile& h) { h.jumps = {std::string(257, 'j')}; }, sizes.c_str()},
      {"auth key", [](HostProfile& h) { h.auth = "key"; }, "ok"},
      {"auth keyboard-interactive", [](HostProfile& h) { h.auth = "keyboard-interactive"; }, "ok"},
      {"auth Agent", [](HostProfile& h) { h.auth = "Agent"; }, "Unsupported authentication method"},
      {"33 sessions",
       [](HostProfile& h) {
         // The index keeps the ids different, so the count of 33 is what fails and not the rule
         // against repeated ids.
         for (int i = 0; i < 33; ++i) h.terminal_profiles.push_back(session("s" + std::to_string(i)));
       },
       terminal.c_str()},
      {"32 sessions",
       [](HostProfile& h) {
         for (int i = 0; i < 32; ++i) h.terminal_profiles.push_back(session("s" + std::to_string(i)));
       },
       "ok"},
      {"two sessions with one id",
       [](HostProfile& h) {
         h.terminal_profiles = {session("a"), session("a")};
       },
       terminal.c_str()},
      {"session named three spaces", [](HostProfile& h) { h.terminal_profiles = {session("a", "   ")}; },
       terminal.c_str()},
      {"session id of 129 bytes", [](HostProfile& h) { h.terminal_profiles = {session(std::string(129, 'i'))}; },
       terminal.c_str()},
      {"session with an empty id", [](HostProfile& h) { h.terminal_profiles = {session("")}; }, terminal.c_str()},
      {"session directory with a newline",
       [](HostProfile& h) {
         h.terminal_profiles = {session("a")};
         h.terminal_profiles[0].directory = "/a\nb";
       },
       terminal.c_str()},
      {"command with line feeds of 4096 bytes",
       [](HostProfile& h) {
         h.terminal_profiles = {session("a")};
         // 4095 + 1 = 4096 bytes, so this checks the inclusive limit and the accepted line feed at
         // once.
         h.terminal_profiles[0].command = std::string(4095, 'c') + "\n";
       },
       "ok"},
      {"command of 4097 bytes",
       [](HostProfile& h) {
         h.terminal_profiles = {session("a")};
         h.terminal_profiles[0].command = std::string(4097, 'c');
       },
       terminal.c_str()},
      {"command with a NUL byte",
       [](HostProfile& h) {
         h.terminal_profiles = {session("a")};
         // The length of 3 is needed: built from the literal alone, the string would end at the
         // NUL and hold just a valid "a".
         h.terminal_profiles[0].command = std::string("a\0b", 3);
       },
       terminal.c_str()},
      {"proxy id with a null proxy_command",
       [](HostProfile& h) {
         h.proxy_id = "p";
         // A null value still creates the key, and the presence of the key is what conflicts with
         // proxy_id, not the command it holds.
         h.options["proxy_command"] = nullptr;
         h.name = std::string(300, 'n');  // the size rule comes later
       },
       conflict.c_str()},
      {"empty proxy id", [](HostProfile& h) { h.proxy_id = ""; }, conflict.c_str()},
      {"proxy id alone", [](HostProfile& h) { h.proxy_id = "p"; }, "ok"},
      {"proxy command and a jump",
       [](HostProfile& h) {
         h.options["proxy_command"] = "nc %h %p";
         h.jumps = {"bastion"};
       },
       "A proxy command and jump hosts cannot both be configured"},
      {"proxy command alone", [](HostProfile& h) { h.options["proxy_command"] = "nc %h %p"; }, "ok"},
      {"proxy command empty", [](HostProfile& h) { h.options["proxy_command"] = ""; }, "Invalid proxy command"},
      {"proxy command with a tab", [](HostProfile& h) { h.options["proxy_command"] = "nc\t%h"; },
       "Invalid proxy command"},
      {"proxy command of 16385 bytes", [](HostProfile& h) { h.options["proxy_command"] = std::string(16385, 'x'); },
       "Invalid proxy command"},
      {"proxy command not a string", [](HostProfile& h) { h.options["proxy_command"] = 1; }, "Invalid proxy command"},
      {"timeout 300", [](HostProfile& h) { h.options["timeout"] = 300; }, "ok"},
      {"timeout 301", [](HostProfile& h) { h.options["timeout"] = 301; }, "timeout must be between 1 and 300"},
      {"timeout 30.5", [](HostProfile& h) { h.options["timeout"] = 30.5; }, "timeout must be between 1 and 300"},
      {"timeout -1", [](HostProfile& h) { h.options["timeout"] = -1; }, "timeout must be between 1 and 300"},
      {"timeout 30.0", [](HostProfile& h) { h.options["timeout"] = 30.0; }, "timeout must be between 1 and 300"},
      {"keepalive as a string", [](HostProfile& h) { h.options["keepalive"] = "30"; },
       "keepalive must be between 0 and 3600"},
      {"keepalive 0 and keepalive_max 0",
       [](HostProfile& h) {
         h.options["keepalive"] = 0;
         h.options["keepalive_max"] = 0;
       },
       "ok"},
      {"keepalive_max 101", [](HostProfile& h) { h.options["keepalive_max"] = 101; },
       "keepalive_max must be between 0 and 100"},
      {"first bad boolean is named",
       [](HostProfile& h) {
         // Both values are wrong, and shell_integration is set first and also sorts first. The
         // message still names tcp_keepalive, so the error follows the validator's own order of
         // checks and not the order of the map; changing that order changes which error is shown.
         h.options["shell_integration"] = "no";
         h.options["tcp_keepalive"] = 1;
       },
       "tcp_keepalive must be a boolean"},
      {"booleans",
       [](HostProfile& h) {
         h.options["identities_only"] = true;
         h.options["system_monitoring"] = false;
       },
       "ok"},
      {"host key Yes", [](HostProfile& h) { h.options["host_key_checking"] = "Yes"; },
       "Invalid host key checking policy"},
      {"host key accept-new", [](HostProfile& h) { h.options["host_key_checking"] = "accept-new"; }, "ok"},
      {"empty authentication order",
       [](HostProfile& h) { h.options["preferred_authentications"] = nlohmann::json::array(); },
       "Invalid authentication order"},
      {"publickey twice",
       [](HostProfile& h) {
         h.options["preferred_authentications"] = nlohmann::json{"publickey", "publickey"};
       },
       "ok"},
      {"agent in the order",
       [](HostProfile& h) {
         // agent is a valid auth value but not a valid entry here, and one such entry spoils an
         // otherwise good order.
         h.options["preferred_authentications"] = nlohmann::json{"publickey", "agent"};
       },
       "Invalid authentication order"},
      {"authentication order as a string", [](HostProfile& h) { h.options["preferred_authentications"] = "publickey"; },
       "Invalid authentication order"},
      {"64 options",
       [](HostProfile& h) {
         // The names o0 to o63 mean nothing to the validator, so this tests the count alone: 64
         // options pass, and the next case shows 65 refused.
         for (int i = 0; i < 64; ++i) h.options["o" + std::to_string(i)] = i;
       },
       "ok"},
      {"65 options",
       [](HostProfile& h) {
         for (int i = 0; i < 65; ++i) h.options["o" + std::to_string(i)] = i;
       },
       sizes.c_str()},
      {"unknown options are left alone",
       [](HostProfile& h) {
         // Unknown names escape the type and range rules but still count toward the 64 options and
         // the text limit.
         h.options["anything"] = nlohmann::json{{"x", 1}};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new profile, so an edit cannot carry over into the next one.
    HostProfile h = valid_host();
    c.edit(h);
    EXPECT_EQ(outcome(h), c.expected) << c.what;
  }
}

TEST(HostProfileValidate, OptionsTextLimit) {
  // 64 options whose compact object is exactly 65,536 bytes, then one more.
  HostProfile h = valid_host();
  // Adding 100 gives k100 to k163, names of equal length. Each pair takes 6 + 1 + 1002 = 1009
  // bytes, so 64 pairs, 63 commas and 2 braces make 64641.
  for (int i = 0; i < 64; ++i) h.options["k" + std::to_string(100 + i)] = std::string(1000, 'v');
  std::size_t bytes = json::write(h.options).size();
  auto& last = h.options["k163"];
  // Fills the gap exactly: 65536 - 64641 = 895, so this value grows to 1895 letters of one byte
  // each.
  last = std::string(1000 + (65536 - bytes), 'v');
  ASSERT_EQ(json::write(h.options).size(), 65536u);
  EXPECT_EQ(outcome(h), "ok");
  // One letter more makes 65,537 bytes with the count still at 64, so the refusal is due to the
  // text size.
  last = last.get<std::string>() + "v";
  EXPECT_EQ(outcome(h), "Host fields or collections exceed the limit");
}

TEST(HostProfile, ShellIntegration) {
  struct Case {
    nlohmann::json value;  // null: option absent
    bool enabled;
  };
  // Integration is on unless the option is the boolean false. The string "off" leaves it on,
  // although validate() would refuse that value; the method gives an answer without validation.
  const Case cases[] = {{nullptr, true}, {true, true}, {"off", true}, {false, false}};
  for (const auto& c : cases) {
    HostProfile h = valid_host();
    if (!c.value.is_null()) h.options["shell_integration"] = c.value;
    EXPECT_EQ(h.shell_integration_enabled(), c.enabled) << c.value.dump();
  }
}

TEST(HostProfileSchema, DescribesTheMembersInOrderWithDefaults) {
  const auto schema = json::root_schema<HostProfile>();
  EXPECT_EQ(schema["title"], "HostProfile");
  EXPECT_EQ(schema["properties"]["port"]["default"], 22);
  EXPECT_EQ(schema["properties"]["auth"]["default"], "agent");
  EXPECT_EQ(schema["properties"]["identity_id"]["type"], (nlohmann::json{"string", "null"}));
  EXPECT_EQ(schema["properties"]["terminal_profiles"]["items"]["$ref"], "#/$defs/SshTerminalProfile");
  // Matches the reader: {} reads as a default profile, so no member is required, and unknown
  // members are skipped, so the schema does not forbid them.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_FALSE(schema.contains("additionalProperties"));
}

TEST(Text, BlankAndControl) {
  using namespace tarno::protocol::text;
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u00a0\u2003\u3000"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_EQ(trim("\u2028 ab c\u00a0 "), "ab c");
  EXPECT_TRUE(has_control_character("a\x7f"));
  EXPECT_TRUE(has_control_character("\xC2\x9F"));
  // U+00A0 comes right after the C1 range. The zero width space ends in the bytes 80 and 8B, which
  // a check of single bytes would take for C1 controls, so the text has to be decoded first.
  EXPECT_FALSE(has_control_character("\xC2\xA0\xE2\x80\x8B"));
}

}  // namespace
