// The text rules of the app methods and the install-job registry, without
// a device: listings, the launcher line, the uninstall guard, the package
// rule, receipts, fingerprints, job states and the pruning rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tarno/core/android/apps.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/json/write.hpp"

namespace tarno::testing {
namespace {

namespace ca = core::android;
namespace ci = core::android::install;
using ca::App;

TEST(AndroidApps, ListingIsSortedDeduplicatedAndFiltered) {
  const auto apps = ca::parse_apps(
      "package:com.b versionCode:3\r\n"
      "  package:com.a versionCode:+7  \n"
      "package:com.a versionCode:9\n"
      "package:bad-name versionCode:1\n"
      "package:com.c versionCode:12 extra\n"
      "package:com.d\n"
      "package:com.e versionCode:\n"
      "package:com.f versionCode:+\n"
      "package:com.g versionCode:18446744073709551616\n"
      "package:com.h versionCode:18446744073709551615\n"
      "package:com.i versionCod:5\n"
      "package:\n"
      "Package:com.j\n"
      "noise\n"
      "package:com.k versionCode:-1");
  ASSERT_TRUE(apps);
  const std::vector<App> expected = {{"com.a", 7},
                                     {"com.b", 3},
                                     {"com.c", std::nullopt},
                                     {"com.d", std::nullopt},
                                     {"com.e", std::nullopt},
                                     {"com.f", std::nullopt},
                                     {"com.g", std::nullopt},
                                     {"com.h", 18446744073709551615ull},
                                     {"com.i", std::nullopt},
                                     {"com.k", std::nullopt}};
  EXPECT_EQ(*apps, expected);
  EXPECT_EQ(ca::apps_json({{"com.a", 7}, {"com.d", std::nullopt}}).dump(),
            R"([{"package":"com.a","version_code":7},{"package":"com.d","version_code":null}])");
  // The flag picks between third-party packages (-3) and system packages (-s).
  EXPECT_EQ(ca::list_command(false), "pm list packages -3 --show-versioncode");
  EXPECT_EQ(ca::list_command(true), "pm list packages -s --show-versioncode");
}

// The limit counts distinct names. The line for `q` makes 4097 of them, and the listing is then
// refused as a whole, not cut at the limit.
TEST(AndroidApps, ListingOf4096PassesAnd4097IsRefused) {
  std::string output;
  for (int i = 0; i < 4096; ++i) output += "package:p" + std::to_string(i) + "\n";
  output += "package:p0\n";  // a duplicate does not count
  EXPECT_EQ(ca::parse_apps(output).value().size(), 4096u);
  output += "package:q\n";
  const auto refused = ca::parse_apps(output);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  EXPECT_EQ(refused.error().message, "The device returned too many packages.");
}

// The text a listing is sent as is the value's compact text, byte for byte,
// and refuses what the value refuses.
TEST(AndroidApps, ListingTextIsTheValueWritten) {
  std::string many;
  for (int i = 0; i < 4097; ++i) many += "package:p" + std::to_string(i) + " versionCode:" + std::to_string(i) + "\n";
  // The fifth output has a no-break space and an em space around a line, and a stray byte that is
  // not UTF-8 in place of a version. The last has one package too many, so that the two error
  // messages are compared as well.
  const std::string outputs[] = {
      "",
      "noise\n",
      "package:com.b versionCode:3\r\n  package:com.a versionCode:+7  \npackage:com.a versionCode:9\n",
      "package:com.d\npackage:com.e versionCode:\npackage:com.h versionCode:18446744073709551615\n",
      "\xC2\xA0package:com.u versionCode:4\xE2\x80\x83\npackage:com.v versionCode:5\t\npackage:com.w versionCode:\xFF",
      "package:bad-name versionCode:1\npackage:com.k versionCode:-1",
      many,
  };
  for (const auto& output : outputs) {
    const auto apps = ca::parse_apps(output);
    const auto text = ca::apps_text(output);
    // Both functions must agree on success before either result is used. The output is cut to 80
    // characters in the message because the last one has thousands of lines.
    ASSERT_EQ(apps.has_value(), text.has_value()) << output.substr(0, 80);
    if (apps)
      EXPECT_EQ(*text, json::write(ca::apps_json(*apps))) << output.substr(0, 80);
    else
      EXPECT_EQ(text.error().message, apps.error().message);
  }
  EXPECT_EQ(ca::apps_text("package:com.u versionCode:4\u2003\n  package:com.t\n").value(),
            R"([{"package":"com.t","version_code":null},{"package":"com.u","version_code":4}])");
}

// Listings whose names share long beginnings, end at and across every
// eight-byte step, begin one another and repeat: sorted in byte order, the
// first of equal names kept, as a plain stable sort of the lines gives.
TEST(AndroidApps, ListingOrderIsByteOrderWithTheFirstOfEqualNamesKept) {
  // The version code is the name's index in the list, so the version that survives tells which of
  // several equal names was kept.
  const auto listing = [](const std::vector<std::string>& names) {
    std::string output;
    for (std::size_t i = 0; i < names.size(); ++i)
      output += "package:" + names[i] + " versionCode:" + std::to_string(i) + "\n";
    return output;
  };
  // The reference result. A stable sort leaves equal names in input order, so `unique`, which
  // keeps the first of a run, keeps the earliest line: the names b, a, b give a with 1 and b with
  // 0.
  const auto expected = [](const std::vector<std::string>& names) {
    std::vector<App> apps;
    for (std::size_t i = 0; i < names.size(); ++i) apps.push_back({names[i], i});
    std::stable_sort(apps.begin(), apps.end(), [](const App& a, const App& b) { return a.package < b.package; });
    apps.erase(std::unique(apps.begin(), apps.end(), [](const App& a, const App& b) { return a.package == b.package; }),
               apps.end());
    return apps;
  };
  std::vector<std::vector<std::string>> cases;
  // Every length around the steps, each name a beginning of the next.
  std::vector<std::string> prefixes;
  // The name has 33 characters, so its beginnings run through 8, 16, 24 and 32 and one past the
  // last step.
  for (std::size_t n = 1; n <= 33; ++n)
    prefixes.push_back(std::string("com.google.android.gms.persistent").substr(0, n));
  // A beginning that ends in a dot is no valid package name. The parser would drop it and the
  // reference would not. This removes lengths 4, 11, 19 and 23.
  prefixes.erase(std::remove_if(prefixes.begin(), prefixes.end(), [](const std::string& p) { return p.back() == '.'; }),
                 prefixes.end());
  cases.push_back(prefixes);
  cases.emplace_back(prefixes.rbegin(), prefixes.rend());
  // Thousands of names over a small alphabet at many depths, with repeats
  // that come back later with other version codes.
  std::uint64_t seed = 88172645463325252ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (const std::size_t count : {17u, 100u, 3000u}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // About one name in five repeats an earlier one. The check on `i` comes first because the
      // remainder by names.size() needs a list that is not empty.
      if (i > 0 && next() % 5 == 0) {
        names.push_back(names[next() % names.size()]);
        continue;
      }
      std::string name =
          std::vector<std::string>{"com.example.x", "com.example.app", "a", "com.google.android.g"}[next() % 4];
      const std::size_t more = next() % 20;
      // Letters, a digit and an underscore are all allowed in package names, so no line is dropped
      // and the reference stays comparable.
      for (std::size_t k = 0; k < more; ++k) name += "ab1_"[next() % 4];
      names.push_back(name);
    }
    cases.push_back(names);
    // The same names again in sorted and in reversed order. Sorting also brings the repeats
    // together.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    cases.push_back(sorted);
    cases.emplace_back(sorted.rbegin(), sorted.rend());
  }
  // One app remains of the 500, with version 0.
  cases.push_back(std::vector<std::string>(500, "com.same.name"));
  // The reference is compared with the parsed list, and the parsed list with the text form, so
  // both routes are held to the same order.
  for (const auto& names : cases) {
    const auto apps = ca::parse_apps(listing(names));
    ASSERT_TRUE(apps);
    EXPECT_EQ(*apps, expected(names)) << names.size() << " names from " << names.front();
    const auto text = ca::apps_text(listing(names));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json::write(ca::apps_json(*apps)));
  }
}

TEST(AndroidApps, LauncherLine) {
  struct Case {
    const char* output;
    std::optional<std::string> component;
  };
  // The last line that fits the package wins, so trailing blank lines and a line for com.ab do not
  // matter. The slash after the package is part of the match. The activity may contain `$`, as
  // inner classes do, but a hyphen, a second slash or an empty name gives no component.
  const Case cases[] = {
      {"priority=0 preferredOrder=0 match=0x108000\ncom.a/.Main\n", "com.a/.Main"},
      {"com.a/.First\ncom.a/.Second\n  \n", "com.a/.Second"},
      {"com.a/com.a.Outer$Inner\r\n", "com.a/com.a.Outer$Inner"},
      {"com.a/.Main\ncom.ab/.Other\n", "com.a/.Main"},
      {"com.a/\n", std::nullopt},
      {"com.a/.Ma-in\n", std::nullopt},
      {"com.a/.Main/x\n", std::nullopt},
      {"No activity found\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::launch_component(c.output, "com.a"), c.component) << c.output;
  // The component is put in single quotes, so the device's shell neither expands `$Inner` as a
  // variable nor takes `;` as the end of the command.
  EXPECT_EQ(ca::launch_command("com.a/.Main"), "am start --user current -W -n 'com.a/.Main'");
  EXPECT_EQ(ca::launch_command("com.a/.M;reboot"), "am start --user current -W -n 'com.a/.M;reboot'");
  EXPECT_EQ(ca::launch_command("com.a/.Outer$Inner"), "am start --user current -W -n 'com.a/.Outer$Inner'");
  EXPECT_EQ(ca::resolve_command("com.a"),
            "cmd package resolve-activity --brief --user current -a android.intent.action.MAIN -c "
            "android.intent.category.LAUNCHER com.a");
}

TEST(AndroidApps, UninstallGuardAndPackageRule) {
  // A trimmed line must equal "package:" and the name exactly. The line with a version code
  // therefore does not count as listing com.c, and "com" is not found through the longer names.
  const std::string listed = "package:com.a\n  package:com.b  \npackage:com.c versionCode:1\n";
  EXPECT_TRUE(ca::lists_user_package(listed, "com.a"));
  EXPECT_TRUE(ca::lists_user_package(listed, "com.b"));
  EXPECT_FALSE(ca::lists_user_package(listed, "com.c"));
  EXPECT_FALSE(ca::lists_user_package(listed, "com"));

  // Valid names have 1 to 255 characters, in parts joined by single dots, each part made of
  // letters, digits or underscores. An empty part, as in ".a", "a." or "a..b", is refused.
  for (const std::string& good : std::vector<std::string>{"a", "a_1.b2", "A.B", std::string(255, 'x')})
    EXPECT_TRUE(ca::validate_package(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", ".a", "a.", "a..b", "-", "a-b", "a b", std::string(256, 'x'), "a/b", "a'b"}) {
    const auto refused = ca::validate_package(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "Invalid Android package name.");
  }
}

TEST(AndroidInstallJobs, ReceiptKeysAndForms) {
  // The digests are written out in full, so a change in what is hashed, or in its order, fails
  // here. A receipt stored earlier would no longer match after such a change.
  EXPECT_EQ(
      ci::fingerprint("adb:0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b", "/data/agent-artifacts/apk-1.apk", "com.example.app"),
      "72487daf9227e3ed31025b0828a4177c2f52d90d2a8a3c249e58f91ee6ec64df");
  EXPECT_EQ(ci::receipt_kind("g-1"),
            "android_install:b9817549cc546b0ee549a42a97b94811ed862005f8c17409217cc58128d8f630");
  EXPECT_EQ(ci::receipt_text("f", "j"), R"({"fingerprint":"f","id":"j"})");
  // A receipt is read from an object with its members in any order and with unknown ones ignored,
  // or from an array in the order fingerprint, id. A repeated member, a missing one or a bare
  // string is an error.
  for (const char* text :
       {R"({"fingerprint":"f","id":"j"})", R"({"id":"j","fingerprint":"f","more":1})", R"(["f","j"])"}) {
    const auto read = ci::parse_receipt(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->fingerprint, "f");
    EXPECT_EQ(read->id, "j");
  }
  for (const char* text : {R"({"fingerprint":"f","id":"j","id":"k"})", R"({"id":"j"})", R"("x")"})
    EXPECT_FALSE(ci::parse_receipt(text)) << text;
  EXPECT_NE(ci::parse_receipt("1").error().find("struct Receipt"), std::string::npos);
}

// Time that moves when a test says so. The instant is held through a shared pointer, so the jobs
// and the registry given functions from one clock all see each advance.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  ci::Clock clock() const {
    // Captures the pointer and not the object, so the function stays usable after the ManualClock
    // is gone.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) const { *now += by; }
};

ci::JobPtr job(const std::string& id, const ManualClock& clock, std::string owner = "g") {
  return std::make_shared<ci::InstallJob>(id, "adb:d", "com.a", std::move(owner), kernel::CancellationToken(),
                                          clock.clock());
}

// Admits with a receipt step that succeeds. A test of a failing step calls the registry's own
// admit.
bool admit(ci::InstallJobs& jobs, ci::JobPtr j) {
  return jobs.admit(std::move(j), [] { return std::expected<void, int>{}; }).has_value();
}

TEST(AndroidInstallJobs, StatesAndStatusMembers) {
  ManualClock clock;
  auto j = job("j1", clock);
  EXPECT_EQ(
      j->status().dump(),
      R"({"bytes":0,"error_code":null,"id":"j1","package":"com.a","state":"running","target":"adb:d","total_bytes":null})");
  j->progressed(0, 900);
  j->progressed(300, 900);
  // Cancelling sets the token but does not end the job. The status shows the request and keeps the
  // byte counts until finish sets the final state, which then replaces it.
  j->cancel.cancel();
  EXPECT_EQ(j->status()["state"], "cancel_requested");
  EXPECT_EQ(j->status()["bytes"], 300);
  EXPECT_EQ(j->status()["total_bytes"], 900);
  j->finish("outcome_unknown", "result_unknown");
  EXPECT_EQ(j->status()["state"], "outcome_unknown");
  EXPECT_EQ(j->status()["error_code"], "result_unknown");
  // The finish time comes from the clock given to the job, which is what the retention tests
  // depend on.
  EXPECT_EQ(j->progress().finished_at, *clock.now);
}

// Age counts from the finish, and a job is admitted after each move of the clock before the
// lookup. At 899 seconds the finished job is still there; at 900 it is gone.
TEST(AndroidInstallJobs, RetentionIs900Seconds) {
  ManualClock clock;
  ci::InstallJobs jobs;
  jobs.set_clock(clock.clock());
  auto done = job("done", clock);
  ASSERT_TRUE(admit(jobs, done));
  done->finish("completed", std::nullopt);
  auto running = job("running", clock);
  ASSERT_TRUE(admit(jobs, running));
  clock.advance(std::chrono::seconds(899));
  ASSERT_TRUE(admit(jobs, job("next1", clock)));
  EXPECT_TRUE(jobs.find("done"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(admit(jobs, job("next2", clock)));
  EXPECT_FALSE(jobs.find("done"));
  clock.advance(std::chrono::hours(10));
  ASSERT_TRUE(admit(jobs, job("next3", clock)));
  EXPECT_TRUE(jobs.find("running"));  // never removed while running
  // A refused receipt admits nothing.
  EXPECT_FALSE(jobs.admit(job("refused", clock), [] { return std::expected<void, int>(std::unexpected(1)); }));
  EXPECT_FALSE(jobs.find("refused"));
  // Left are running, next1, next2 and next3. None of them finished, so the ten hours did not
  // remove them.
  EXPECT_EQ(jobs.owned_by("g").size(), 4u);
  EXPECT_TRUE(jobs.owned_by("other").empty());
}

// All finishes fall within 255 seconds, well below the retention time, so each removal here is due
// to the count and not to age.
TEST(AndroidInstallJobs, At256TheFirstFinishedGoes) {
  ManualClock clock;
  ci::InstallJobs jobs;
  jobs.set_clock(clock.clock());
  std::vector<ci::JobPtr> all;
  for (int i = 0; i < 256; ++i) {
    // Room for any int: GCC checks the format against the whole range.
    char id[16];
    // The ids run down from j255 to j000 as jobs are admitted. The zero padding makes their text
    // order the same as their number order, which the tie at the end needs.
    std::snprintf(id, sizeof id, "j%03d", 255 - i);
    all.push_back(job(id, clock));
    ASSERT_TRUE(admit(jobs, all.back()));
  }
  // Finished in reverse id order, the last two at the same instant.
  for (int i = 0; i < 256; ++i) {
    // The last job, j000, finishes without an advance and so shares its instant with j001.
    if (i != 255) clock.advance(std::chrono::seconds(1));
    all[i]->finish("completed", std::nullopt);
  }
  // The registry is full, so this admission removes the job that finished first, j255, although
  // its id is the largest.
  ASSERT_TRUE(admit(jobs, job("new1", clock)));
  EXPECT_EQ(jobs.size(), 256u);
  EXPECT_FALSE(jobs.find("j255"));
  ASSERT_TRUE(admit(jobs, job("new2", clock)));
  EXPECT_EQ(jobs.size(), 256u);
  EXPECT_FALSE(jobs.find("j254"));
  // The two that finished together: the smaller id goes first.
  for (int i = 0; i < 252; ++i) ASSERT_TRUE(admit(jobs, job("more" + std::to_string(i), clock)));
  // The 252 admissions removed j253 down to j002. With the four new-style survivors of the count,
  // 2 + 2 + 252 = 256, the registry is full again and the tied pair is next.
  EXPECT_TRUE(jobs.find("j001"));
  EXPECT_TRUE(jobs.find("j000"));
  ASSERT_TRUE(admit(jobs, job("last", clock)));
  EXPECT_FALSE(jobs.find("j000"));
  EXPECT_TRUE(jobs.find("j001"));

  // With no finished job to remove, admission still succeeds and the registry grows past 256:
  // running jobs are not given up for the limit.
  ci::InstallJobs busy;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(admit(busy, job("r" + std::to_string(i), clock)));
  ASSERT_TRUE(admit(busy, job("extra", clock)));
  EXPECT_EQ(busy.size(), 257u);
}

}  // namespace
}  // namespace tarno::testing
