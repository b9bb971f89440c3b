// The text side of the package commands: goldens and tables, no device.
#include "keldaron/package/install.hpp"
#include "keldaron/package/parse.hpp"

#include <gtest/gtest.h>

namespace keldaron::package::parse {
namespace {

CommandOutput out(std::string stdout_text, std::string stderr_text = {},
                  std::optional<std::uint8_t> status = std::nullopt) {
  return CommandOutput{std::move(stdout_text), std::move(stderr_text), status};
}

TEST(LegacyMarker, GoldenMarkerAndWrappedCommand) {
  const auto marker = legacy_exit_marker(1);
  EXPECT_EQ(marker, "__KELDARON_EXIT_0000000000000001__");
  EXPECT_EQ(marker.size(), 34u);
  EXPECT_EQ(legacy_exit_marker(0xabcdef), "__KELDARON_EXIT_0000000000abcdef__");
  EXPECT_EQ(wrap_legacy_command("pm list packages", marker),
            "pm list packages\n__keldaron_exit=$?\nprintf '\\n__KELDARON_EXIT_0000000000000001__%s\\n' "
            "\"$__keldaron_exit\"");
}

TEST(LegacyMarker, ParseTable) {
  const std::string m = legacy_exit_marker(1);
  const struct {
    std::string stdout_text;
    std::optional<int> status;
    std::string left_or_error;
  } cases[] = {
      {"line\n\n" + m + "0\n", 0, "line\n"},
      {"line\n" + m + "0\n", 0, "line"},
      {"\n" + m + "+7\r\n", 7, ""},
      {"x\n" + m + "255", 255, "x"},
      {"echo " + m + "9\n\n" + m + "3\n", 3, "echo " + m + "9\n"},
      {"\n" + m + "0\nmore\n", std::nullopt, "legacy shell response contained data after the exit status"},
      {"\n" + m + "0 \n", std::nullopt, "legacy shell exit status is invalid"},
      {"\n" + m + "256\n", std::nullopt, "legacy shell exit status is invalid"},
      {"\n" + m + "\n", std::nullopt, "legacy shell exit status is invalid"},
      {"\n" + m + "-1\n", std::nullopt, "legacy shell exit status is invalid"},
      {"\n" + m + "+\n", std::nullopt, "legacy shell exit status is invalid"},
      {"no marker\n", std::nullopt, "legacy shell response omitted the exit status"},
  };
  for (const auto& c : cases) {
    auto output = out(c.stdout_text);
    auto r = parse_legacy_exit_code(output, m);
    if (c.status) {
      ASSERT_TRUE(r) << c.stdout_text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.status);
      EXPECT_EQ(output.stdout_text, c.left_or_error);
    } else {
      ASSERT_FALSE(r) << c.stdout_text;
      EXPECT_EQ(r.error().message(), "invalid package-manager response: " + c.left_or_error);
    }
  }
}

TEST(Commands, QuotingNamesAndCommands) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("a b;$(x)"), "'a b;$(x)'");
  EXPECT_EQ(force_stop_command("com.x"), "am force-stop --user current 'com.x'");
  EXPECT_EQ(install_create_command(true, true, 200000), "cmd package install-create -r -d -S 200000");
  EXPECT_EQ(install_create_command(false, true, 5), "cmd package install-create -d -S 5");
  EXPECT_EQ(install_create_command(false, false, 5), "cmd package install-create -S 5");
  EXPECT_EQ(manager::session_apk_name(0), "split-0000.apk");
  EXPECT_EQ(manager::session_apk_name(1023), "split-1023.apk");

  std::string longest(255, 'a');
  longest[3] = '.';
  longest[9] = '_';
  longest[20] = '7';
  EXPECT_TRUE(validate_package_name(longest));
  EXPECT_TRUE(validate_package_name("com.Example_1"));
  for (const std::string& bad : {std::string(), std::string(256, 'a'), std::string("com.a-b"), std::string("com.a b"),
                                 std::string("com.a'b"), std::string("caf\xC3\xA9")}) {
    auto r = validate_package_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid Android package name: " + bad);
  }
}

TEST(Judging, FailureDetailAndSuccessLines) {
  EXPECT_EQ(out("", "", 1).failure_detail(), "Android command exited with status 1");
  EXPECT_EQ(out("").failure_detail(), "Android command ended without an exit status");
  EXPECT_EQ(out(" so \n", "\u3000 err \n", 1).failure_detail(), "err");
  EXPECT_EQ(out(" so \n", " \n", 1).failure_detail(), "so");

  EXPECT_TRUE(expect_success(out("  Success \r\n"), "uninstall"));
  for (const std::string text : {"Success: 12", "Successful", "Failure [X]", ""}) {
    auto r = expect_success(out(text, "", 0), "uninstall");
    ASSERT_FALSE(r) << text;
    const auto detail = text.empty() ? std::string("Android command exited with status 0") : text;
    EXPECT_EQ(r.error().message(), "Android package operation failed: uninstall did not return Success: " + detail);
  }
  EXPECT_TRUE(expect_session_success(out("Success: streamed 5 bytes\n", "", 0), "install-write"));
  EXPECT_TRUE(expect_session_success(out("Success\n", "", 0), "install-commit"));
  auto no_status = expect_session_success(out("Success\n"), "install-commit");
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().message(),
            "Android package operation failed: install-commit did not report success: Success");
}

TEST(Parsing, InstallSessionIds) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"Success: created install session [1234567]\n", 1234567},
      {"Success: no id here\nSuccess: created install session [42]\n", 42},
      {"Success: [4294967296]\nSuccess: [7]\n", 7},
      {"Success: [4294967295]", 4294967295u},
      {"Success: [+9]", 9},
      {"Success: [1] [x]\nSuccess: [8]\n", 8},
      {"Success: created install session [0]\nSuccess: [5]\n", std::nullopt},
      {"Failure [1]\n", std::nullopt},
      {"Success: []\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_install_session_id(c.text);
    if (c.id) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "invalid package-manager response: install-create did not return a session ID");
    }
  }
}

TEST(Parsing, DumpsysFields) {
  const struct {
    std::string dumpsys;
    std::optional<std::string> version_name;
    std::optional<std::uint64_t> version_code;
    std::optional<std::uint32_t> user_id;
  } cases[] = {
      {"  versionCode=31 minSdk=21 targetSdk=33\n  versionName=2.0\n  userId=10001\n", "2.0", 31, 10001},
      {"versionName=null\nversionCode=+5\nappId=10002\n", std::nullopt, 5, 10002},
      {"userId=abc\nappId=10003\n", std::nullopt, std::nullopt, std::nullopt},
      {"versionCode=123456789012345678901 x\nuserId=4294967296\n", std::nullopt, std::nullopt, std::nullopt},
      {"VersionName=1\nversionname=2\n", std::nullopt, std::nullopt, std::nullopt},
      {"versionName=\nversionName=3.0\n", std::nullopt, std::nullopt, std::nullopt},
      {"versionCode=18446744073709551615\nuserId= 7 \n", std::nullopt, 18446744073709551615ull, 7},
  };
  for (const auto& c : cases) {
    const auto d = parse_package_details("com.x", c.dumpsys, {"/a.apk"});
    EXPECT_EQ(d.version_name, c.version_name) << c.dumpsys;
    EXPECT_EQ(d.version_code, c.version_code) << c.dumpsys;
    EXPECT_EQ(d.user_id, c.user_id) << c.dumpsys;
    EXPECT_EQ(d.package, "com.x");
  }
}

TEST(Parsing, LossyUtf8AndTrim) {
  const std::string bytes = "ok \xC3\xA9 \xFF \xE2\x82 end";
  const auto text = lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(text, "ok \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD end");
  EXPECT_EQ(trim("\u00A0\t x \u2003\n"), "x");
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
}

TEST(Errors, Texts) {
  const PackageError changed{PackageError::ApkSizeChanged{"/tmp/a.apk", 10, 11}};
  EXPECT_EQ(changed.message(), "local APK size changed while streaming /tmp/a.apk: expected 10 bytes, got 11");
  const PackageError read{PackageError::ReadApk{"/tmp/a.apk", "Permission denied (os error 13)"}};
  EXPECT_EQ(read.message(), "could not read local APK /tmp/a.apk: Permission denied (os error 13)");
  const PackageError aggregate{PackageError::AggregateSizeTooLarge{}};
  EXPECT_EQ(aggregate.message(), "aggregate APK size exceeds the Android package installer limit");
  const PackageError unreadable{PackageError::UnreadableApk{std::string("/tmp/\xFF.apk")}};
  EXPECT_EQ(unreadable.message(), "APK path is not a readable file: /tmp/\xEF\xBF\xBD.apk");
}

}  // namespace
}  // namespace keldaron::package::parse
