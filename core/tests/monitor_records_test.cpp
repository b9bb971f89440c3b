// The system monitor's pure parts: the Sample reader and writer, the Unix
// collector's frames (Linux, Darwin and BSD fixtures), rates, the entry's
// snapshot, the due rule on a hand-moved clock, request lines, the command
// builders and the termination request.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/monitor/parser.hpp"
#include "tarno/core/monitor/rates.hpp"
#include "tarno/core/monitor/terminate.hpp"
#include "tarno/core/monitor/worker.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace/monitor_terminate.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::monitor {
namespace {

using nlohmann::json;
using parser::parse_unix;
using namespace std::chrono_literals;

// ---- Sample reader ----

TEST(MonitorSample, EmptyObjectTakesTheDefaults) {
  auto sample = read_sample("{}");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(*sample, Sample{});
  EXPECT_FALSE(sample->memory_estimated);
}

TEST(MonitorSample, StrictReadingTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"processes":[{"pid":1,"name":"a"}]})", false},            // no start
      {R"({"processes":[{"pid":1,"name":"a","start":""}]})", true},  // empty start reads
      {R"({"cpu":null})", true},                                     // no counters
      {R"({"cpu":{"total":1}})", false},                             // idle missing
      {R"({"processes":[{"pid":1,"name":"a","start":"","rss":1.5}]})", false},
      {R"({"cores":-1})", false},
      {R"({"networks":null})", false},
      {R"({"os":null})", false},
      {R"({"memory_estimated":null})", false},
      {R"({"cores":4294967296})", false},
      {R"({"os":"a","os":"b"})", false},                                      // repeated key
      {R"({"processes":[{"pid":1,"pid":2,"name":"a","start":""}]})", false},  // repeated inside
      {R"({"other":[1,{"x":null}],"processes":[{"pid":1,"name":"a","start":"","zzz":3}]})", true},
      {"  {\"os\":\"Windows\"}\n", true},
      {R"({} {})", false},
      {R"([1])", true},  // the array form: collector_pid, then defaults
  };
  for (const auto& c : cases) {
    auto read = read_sample(c.text);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.text << " -> " << (read ? "read" : read.error());
  }
  auto integer = read_sample(R"({"cpu_percent":7})");
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->cpu_percent, 7.0);
}

TEST(MonitorSample, WrittenSampleReadsBackAsTheSameRecord) {
  Sample s;
  s.collector_pid = 7;
  s.collector_cpu_seconds = 0.25;
  s.os = "Linux";
  s.cpu = CpuCounter{10, 5};
  s.memory_estimated = true;
  s.load = {0.5, 1, 2};
  s.networks = {{"eth0", 1, 2}};
  s.processes = {{3, "sh", 1.5, 4096, "123", 12.5, "root", 1}, {4, "x", std::nullopt, std::nullopt, "", {}, {}, {}}};
  s.disks = {{"/", 10, 4, 6}};
  s.disk_io = {{"vda", 1, 2}};
  s.warnings = {"process_limit"};
  s.scope = "container";
  const std::string text = tarno::json::write(s);
  auto back = read_sample(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Every member is written, absent ones as null.
  const auto value = nlohmann::json::parse(text);
  EXPECT_TRUE(value.contains("hardware") && value["hardware"].is_null());
  EXPECT_EQ(value.size(), 27u);
  EXPECT_TRUE(value["processes"][1]["cpu_percent"].is_null());
}

// ---- parse_unix ----

std::string frame(std::string body) { return body + "@end\n"; }

TEST(MonitorParser, FrameLevelFaults) {
  EXPECT_EQ(parse_unix("@os\nLinux\n").error(), "Incomplete monitor frame");
  EXPECT_EQ(parse_unix("@os\nLinux\n @end\n").error(), "Incomplete monitor frame");
  EXPECT_TRUE(parse_unix("@os\nLinux\n@end   \n"));
  EXPECT_EQ(parse_unix(frame("@os\n\n@release\n\n")).error(), "Missing monitor OS");
  EXPECT_EQ(parse_unix(frame("@arch\nx\n")).error(), "Missing monitor OS");
  // A line with a blank before the marker is data, not a section.
  EXPECT_EQ(parse_unix(frame(" @os\nLinux\n")).error(), "Missing monitor OS");
  auto ok = parse_unix(frame("@os\nLinux\n@release\n\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->release, "");
  EXPECT_EQ(ok->scope, "visible_system");
  // CRLF frames read as LF ones.
  auto crlf = parse_unix("@os\r\nLinux\r\n@cores\r\n4\r\n@end\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->os, "Linux");
  EXPECT_EQ(crlf->cores, 4u);
}

TEST(MonitorParser, LinuxGoldens) {
  const std::string text = frame(
      "@os\nLinux\n@arch\nx86_64\n@release\n6.1.0\n@hz\n100\n@page\n4096\n@cores\n 8 \n"
      "@collector\n4242\n"
      "@collector_stat\n4242 (bash) S 1 4242 4242 0 -1 4194560 100 0 0 0 10 20 3 4 20 0 1 0 555 1000 7 0\n"
      "@cpu\ncpu  100 5 50 800 20 3 2 0 0 0\n"
      "@mem\nMemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 10 kB\n"
      "Shmem: 60 kB\nSwapTotal: 100 kB\nSwapFree: 200 kB\n"
      "@uptime\n12345.67 999.0\n@load\n0.50 1.25 2.00 3/456 789\n"
      "@net\nInter-|   Receive\n face |bytes\n  eth0: 1000 1 0 0 0 0 0 0 2000 2 0 0 0 0 0 0\n"
      "    lo: x 1 0 0 0 0 0 0 5 2 0 0 0 0 0 0\n"
      "@disk_io\n 254 0 vda 10 0 4 0 6 0 8 0 0 0 0\n 254 0 vda 99 0 99 0 99 0 99 0 0 0 0\n"
      "@process\n1 (systemd) S 0 1 1 0 -1 0 0 0 0 0 150 50 0 0 20 0 3 0 7 0 25 0\n"
      "77 (a) b) R 1 77 77 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 900 0 2 0\n"
      "@process_user\n1 root\n  77   some user  \n"
      "@hardware\nQEMU Standard PC\n@scope\n0::/kubepods/besteffort/pod1\n"
      "@partial\nprocess_limit\n"
      "@disk\nFilesystem 1024-blocks Used Available Capacity Mounted on\n"
      "/dev/vda1 100 60 40 60% /\n/dev/vda1 1 1 1 1% /\n/dev/vdb 10 1 9 10% /mnt/my disk\n");
  auto s = parse_unix(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->arch, "x86_64");
  EXPECT_EQ(s->cores, 8u);
  ASSERT_TRUE(s->cpu);
  EXPECT_EQ(s->cpu->total, 980);
  EXPECT_EQ(s->cpu->idle, 820);
  EXPECT_EQ(s->cpu_user, 105);
  EXPECT_EQ(s->cpu_system, 55);
  EXPECT_EQ(s->memory_total, 1024000u);
  // Without MemAvailable: free + buffers + cached + reclaimable - shmem.
  EXPECT_TRUE(s->memory_estimated);
  EXPECT_EQ(s->memory_used, 1024000u - 300u * 1024);
  EXPECT_EQ(s->swap_total, 102400u);
  EXPECT_EQ(s->swap_used, 0u);
  EXPECT_DOUBLE_EQ(*s->uptime_seconds, 12345.67);
  EXPECT_EQ(s->load, (std::vector<double>{0.5, 1.25, 2.0}));
  ASSERT_EQ(s->networks.size(), 1u);
  EXPECT_EQ(s->networks[0], (Network{"eth0", 1000, 2000}));
  EXPECT_EQ(s->collector_pid, 4242u);
  EXPECT_DOUBLE_EQ(*s->collector_cpu_seconds, 0.37);
  EXPECT_EQ(s->collector_rss, 7u * 4096);
  ASSERT_EQ(s->disk_io.size(), 1u);
  EXPECT_EQ(s->disk_io[0], (DiskCounter{"vda", 4 * 512, 8 * 512}));
  ASSERT_EQ(s->processes.size(), 2u);
  EXPECT_EQ(s->processes[0].name, "systemd");
  EXPECT_DOUBLE_EQ(*s->processes[0].cpu_seconds, 2.0);
  EXPECT_EQ(s->processes[0].rss, 25u * 4096);
  EXPECT_EQ(s->processes[0].start, "7");
  EXPECT_EQ(s->processes[0].threads, 3u);
  EXPECT_EQ(s->processes[0].user, "root");
  EXPECT_EQ(s->processes[1].name, "a) b");
  EXPECT_EQ(s->processes[1].start, "900");
  EXPECT_EQ(s->processes[1].user, "some user");
  EXPECT_EQ(s->hardware, "QEMU Standard PC");
  EXPECT_EQ(s->scope, "container");
  EXPECT_EQ(s->warnings, (std::vector<std::string>{"process_limit"}));
  ASSERT_EQ(s->disks.size(), 2u);
  EXPECT_EQ(s->disks[0], (Disk{"/", 102400, 40960, 61440}));
  EXPECT_EQ(s->disks[1].path, "/mnt/my disk");
}

TEST(MonitorParser, MemAvailableIsExactAndLongNamesAreCutToCharacters) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "é";
  auto s =
      parse_unix(frame("@os\nLinux\n@hz\n100\n@mem\nMemTotal: 100 kB\nMemAvailable: 40 kB\nMemFree: 1 kB\n"
                       "@process\n5 (" +
                       name + ") S 0 0 0 0 0 0 0 0 0 0 1 1 0 0 0 0 1 0 3 0 1 0\n"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->memory_estimated);
  EXPECT_EQ(s->memory_used, 60u * 1024);
  ASSERT_EQ(s->processes.size(), 1u);
  EXPECT_EQ(s->processes[0].name.size(), 128u * 2);
  EXPECT_FALSE(s->processes[0].rss);  // no page size
}

TEST(MonitorParser, DarwinGoldens) {
  std::string ps;
  for (int i = 0; i < 770; ++i) ps += std::to_string(100 + i) + " Mon Jan  1 10:00:00 2024 0:01.00 10 /bin/x\n";
  auto s = parse_unix(frame(
      "@os\nDarwin\n@cpu_percent\n    cpu\n us sy id\n 3 2 95\n 7 3 90\n"
      "@darwin_mem\nMach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free:   100.\n"
      "Pages inactive: 50.\nPages speculative: 10.\n@memory_total\n17179869184\n"
      "@darwin_swap\ntotal = 2.00G  used = 512.00M  free = 1.50G  (encrypted)\n"
      "@boot\n{ sec = 1000, usec = 5 } Mon Jan  1\n@epoch\n1600\n@load\n{ 1.50 2.00 2.50 }\n"
      "@darwin_net\nName Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n"
      "en0 1500 <Link#4> aa:bb:cc:dd:ee:ff 10 0 1000 20 0 2000 0\n"
      "en0 1500 192.168.1 192.168.1.2 10 0 7777 20 0 8888 -\n"
      "lo0 16384 <Link#1> 5 0 300 5 0 400 0\n"
      "@ps_v2\n1 Mon Jan  1 10:00:00 2024 1-02:03:04.5 2048 /sbin/launchd x\n2 Mon Jan 1 10:00:00 2024 03:04.5 1 a\n" +
      ps + "@disk_io_bytes\ndisk0 100 200\ndisk0 1 1\n"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->cpu_percent, 10);
  EXPECT_EQ(s->cpu_user_percent, 7);
  EXPECT_EQ(s->cpu_system_percent, 3);
  EXPECT_EQ(s->memory_used, 17179869184u - 160u * 16384);
  EXPECT_TRUE(s->memory_estimated);
  EXPECT_EQ(s->swap_total, 2147483648u);
  EXPECT_EQ(s->swap_used, 536870912u);
  EXPECT_EQ(s->uptime_seconds, 600);
  EXPECT_EQ(s->load, (std::vector<double>{1.5, 2.0, 2.5}));
  ASSERT_EQ(s->networks.size(), 2u);
  EXPECT_EQ(s->networks[0], (Network{"en0", 1000, 2000}));
  EXPECT_EQ(s->networks[1], (Network{"lo0", 300, 400}));
  ASSERT_EQ(s->processes.size(), 768u);  // the 769th line is not looked at
  EXPECT_EQ(s->processes[0].start, "Mon Jan 1 10:00:00 2024");
  EXPECT_DOUBLE_EQ(*s->processes[0].cpu_seconds, 93784.5);
  EXPECT_DOUBLE_EQ(*s->processes[1].cpu_seconds, 184.5);
  EXPECT_EQ(s->processes[0].rss, 2048u * 1024);
  EXPECT_EQ(s->processes[0].name, "/sbin/launchd x");
  ASSERT_EQ(s->disk_io.size(), 1u);
  EXPECT_EQ(s->disk_io[0], (DiskCounter{"disk0", 100, 200}));
}

TEST(MonitorParser, DarwinEdgeValues) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> swap_total;
    std::optional<double> uptime;
    std::optional<double> cpu_percent;
  };
  const Case cases[] = {
      {"@darwin_swap\ntotal = 2.00T  used = 1M\n", std::nullopt, std::nullopt, std::nullopt},
      {"@darwin_swap\ntotal = 1.00K\n@boot\n{ sec = 1000, usec = 0 }\n@epoch\n900\n", 1024, std::nullopt, std::nullopt},
      {"@cpu_percent\n1 1 120\n", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    auto s = parse_unix(frame("@os\nDarwin\n" + c.body));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->swap_total, c.swap_total) << c.body;
    EXPECT_EQ(s->uptime_seconds, c.uptime) << c.body;
    EXPECT_EQ(s->cpu_percent, c.cpu_percent) << c.body;
  }
}

TEST(MonitorParser, BsdCpuAcceptsSixCountersOnlyOnOpenBsdAndDiskIoStopsAt64) {
  auto free_bsd = parse_unix(frame("@os\nFreeBSD\n@bsd_cpu\n1 2 3 4 5 6\n"));
  ASSERT_TRUE(free_bsd);
  EXPECT_FALSE(free_bsd->cpu);
  auto open_bsd =
      parse_unix(frame("@os\nOpenBSD\n@bsd_cpu\n1 2 3 4 5 6\n@page\n4096\n@memory_total\n409600\n"
                       "@bsd_mem\n10\n"));
  ASSERT_TRUE(open_bsd);
  ASSERT_TRUE(open_bsd->cpu);
  EXPECT_EQ(open_bsd->cpu->total, 21);
  EXPECT_EQ(open_bsd->cpu->idle, 6);
  EXPECT_EQ(open_bsd->cpu_user, 3);
  EXPECT_EQ(open_bsd->cpu_system, 12);
  EXPECT_EQ(open_bsd->memory_used, 409600u - 40960u);
  std::string io;
  for (int i = 0; i < 65; ++i) io += "8 " + std::to_string(i) + " sd" + std::to_string(i) + " 1 0 2 0 3 0 4 0\n";
  auto linux = parse_unix(frame("@os\nLinux\n@disk_io\n" + io));
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->disk_io.size(), 64u);
}

// ---- rates ----

Sample counters(double total, double idle, std::optional<double> user, std::optional<double> system) {
  Sample s;
  s.cpu = CpuCounter{total, idle};
  s.cpu_user = user;
  s.cpu_system = system;
  return s;
}

TEST(MonitorRates, CpuFromCounters) {
  Sample a = counters(1000, 800, 100, 50), b = counters(1200, 900, 150, 80);
  b.cpu_percent = 1;
  auto r = rates(a, b, 2);
  EXPECT_EQ(r.cpu_percent, 50);
  EXPECT_EQ(r.cpu_user_percent, 25);
  EXPECT_EQ(r.cpu_system_percent, 15);
  // Idle advancing more than total keeps the collector's own figures.
  Sample c = counters(1100, 1000, 150, 80);
  c.cpu_percent = 33;
  EXPECT_EQ(rates(a, c, 2).cpu_percent, 33);
  // Without the previous user counter the user share is absent.
  Sample d = counters(1000, 800, std::nullopt, 50);
  b.cpu_user_percent = 9;
  EXPECT_FALSE(rates(d, b, 2).cpu_user_percent);
}

TEST(MonitorRates, LocalCountersAreNotCorrectedForWrapAround) {
  Sample a, b;
  apply_local_cpu(a, LocalTicks{4'294'967'000, 100, 1000, 0});
  apply_local_cpu(b, LocalTicks{200, 150, 1100, 0});  // user wrapped at 32 bits
  b.cpu_percent = 12;
  EXPECT_EQ(rates(a, b, 5).cpu_percent, 12);
  EXPECT_EQ(b.cpu->total, 200 + 150 + 1100);
  EXPECT_EQ(b.cpu_user, 200);
  EXPECT_EQ(b.cpu_system, 150);
  EXPECT_TRUE(local_cpu_ticks().has_value());
}

TEST(MonitorRates, IntervalsAndRestarts) {
  Sample a, b;
  a.networks = {{"eth0", 100, 100}, {"gone", 1, 1}};
  b.networks = {{"eth0", 50, 1100}, {"new", 1, 1}};
  a.disk_io = {{"vda", 0, 0}};
  b.disk_io = {{"vda", 1000, 2000}};
  a.uptime_seconds = 1000;
  b.uptime_seconds = 1010;
  auto r = rates(a, b, 9.5);
  ASSERT_EQ(r.networks.size(), 2u);
  EXPECT_FALSE(r.networks[0].rx_per_second);  // counter reset: no correction
  EXPECT_EQ(r.networks[0].tx_per_second, 100);
  EXPECT_FALSE(r.networks[1].rx_per_second);
  EXPECT_EQ(r.disk_io[0].read_per_second, 100);
  b.uptime_seconds = 1000;
  EXPECT_DOUBLE_EQ(*rates(a, b, 9.5).disk_io[0].write_per_second, 2000 / 9.5);
  b.uptime_seconds = 20;  // restarted
  auto restarted = rates(a, b, 9.5);
  EXPECT_TRUE(restarted.networks.empty());
  ASSERT_EQ(restarted.disk_io.size(), 1u);
  EXPECT_FALSE(restarted.disk_io[0].read_per_second);
  // First sample: no uptime before, no fallback.
  auto first = rates(Sample{}, b, 0);
  EXPECT_TRUE(first.networks.empty());
  EXPECT_EQ(first.disk_io.size(), 1u);
}

TEST(MonitorRates, ProcessSharesAndOrder) {
  Sample a, b;
  a.processes = {{1, "a", 10, 100, "s1", {}, {}, {}},
                 {2, "b", 10, 300, "s2", {}, {}, {}},
                 {3, "c", 10, {}, "s3", {}, {}, {}},
                 {4, "d", 1, 1, "old", {}, {}, {}}};
  b.processes = {{1, "a", 10.1, 100, "s1", {}, {}, {}},
                 {2, "b", 10, 300, "", {}, {}, {}},
                 {3, "c", 10.1, {}, "s3", {}, {}, {}},
                 {4, "d", 5, 1, "new", {}, {}, {}}};
  process_rates(a, b, 2);
  ASSERT_EQ(b.processes.size(), 4u);
  // Shares 5, absent and 5 with rss 100, 300 and absent; pid reuse absent.
  EXPECT_EQ(b.processes[0].pid, 1u);
  EXPECT_NEAR(*b.processes[0].cpu_percent, 5, 1e-9);
  EXPECT_EQ(b.processes[1].pid, 3u);
  EXPECT_EQ(b.processes[2].pid, 2u);
  EXPECT_FALSE(b.processes[2].cpu_percent);
  EXPECT_EQ(b.processes[3].pid, 4u);
  EXPECT_FALSE(b.processes[3].cpu_percent);

  Sample c, d;
  c.processes = {{9, "x", 10, 1, "t", {}, {}, {}}};
  d.processes = {{9, "x", 13, 1, "t", {}, {}, {}}};
  process_rates(c, d, 2);
  EXPECT_EQ(d.processes[0].cpu_percent, 150);
  // No interval: nothing changes, not even the order.
  Sample e;
  e.processes = {{1, "a", 1, 1, "t", {}, {}, {}}, {2, "b", 1, 9, "t", {}, {}, {}}};
  const Sample before = e;
  process_rates(Sample{}, e, 0);
  EXPECT_EQ(e, before);
}

// ---- the entry ----

TEST(MonitorEntry, SnapshotOfEmptyAndFullEntries) {
  service::monitoring::Entry entry("0b8e4a5c-8f0e-4c57-9b1f-1c1d1e1f2021");
  EXPECT_EQ(entry.snapshot(false, std::nullopt).dump(), R"({"sample":{"processes":null}})");
  EXPECT_EQ(entry.snapshot(true, 3).dump(),
            R"({"activity_disk_io":false,"activity_processes":false,"interval_seconds":3,)"
            R"("snapshot_id":"0b8e4a5c-8f0e-4c57-9b1f-1c1d1e1f2021"})");
  entry.reply = {{"sample", {{"processes", json::array({1, 2, 3, 4, 5, 6, 7})}}}};
  EXPECT_EQ(entry.snapshot(false, std::nullopt)["sample"]["processes"].size(), 5u);
  EXPECT_EQ(entry.snapshot(true, std::nullopt)["sample"]["processes"].size(), 7u);
}

TEST(MonitorEntry, DueRuleOnAHandMovedClock) {
  using service::monitoring::Asked;
  service::monitoring::Entry entry("x");
  const auto t0 = service::monitoring::Clock::now();
  entry.sampled_at = t0;
  entry.disks_sampled_at = t0;
  Asked asked;
  asked.activity = true;
  asked.interval = 3;
  EXPECT_FALSE(service::monitoring::due(entry, asked, t0 + 2840ms).any());
  EXPECT_TRUE(service::monitoring::due(entry, asked, t0 + 2850ms).base);
  Asked plain;
  EXPECT_FALSE(service::monitoring::due(entry, plain, t0 + 4999ms).any());
  EXPECT_TRUE(service::monitoring::due(entry, plain, t0 + 5s).base);
  // Filesystem usage alone takes no sample.
  entry.disks_sampled_at.reset();
  EXPECT_TRUE(service::monitoring::due(entry, plain, t0 + 1s).disks);
  EXPECT_FALSE(service::monitoring::due(entry, plain, t0 + 1s).any());
  // A first request with disk I/O, or a new sort order, forces a sample.
  Asked io;
  io.disk_io = true;
  EXPECT_TRUE(service::monitoring::due(entry, io, t0 + 1s).any());
  entry.process_sampled_at = t0;
  entry.process_sort = "cpu";
  Asked memory;
  memory.processes = true;
  memory.sort = "memory";
  EXPECT_TRUE(service::monitoring::due(entry, memory, t0 + 1s).processes);
}

TEST(MonitorEntry, RequestLines) {
  using service::monitoring::Asked;
  using service::monitoring::Due;
  Asked first_local{true, std::nullopt, "cpu", true, true, true};
  Due all{true, true, true, true, true};
  EXPECT_EQ(service::monitoring::request_line(all, first_local, true), "BDPHAIN");
  EXPECT_EQ(service::monitoring::request_line(Due{true, true, false, false, false}, Asked{}, false), "BD");
}

// ---- commands and requests ----

TEST(MonitorCommands, ValidRequests) {
  for (const char* ok : {"B", "BD", "BPH", "BAIN", "BDPHAIN"}) EXPECT_TRUE(worker::valid_request(ok)) << ok;
  for (const char* bad : {"", "D", "BDD", "BPD", "BNA", "BDPHAINX", "Q", "b", "B "})
    EXPECT_FALSE(worker::valid_request(bad)) << bad;
}

TEST(MonitorCommands, UnixCommandRunsTheScriptExactlyThroughBothQuotings) {
  const std::string script(worker::unix_script());
  ASSERT_NE(script.find('\''), std::string::npos);  // the script holds single quotes
  const std::string command = worker::unix_command();
  ASSERT_TRUE(command.starts_with("/bin/sh -c '"));
  // Stand-ins for bash and sh print the script they were given instead of
  // running it: with bash on PATH it goes to bash, else to sh.
  const auto dir = std::filesystem::temp_directory_path() / ("monitor-quote-" + std::to_string(::getpid()));
  for (const char* shell : {"with_bash", "without_bash"}) std::filesystem::create_directories(dir / shell);
  auto write = [](const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  write(dir / "with_bash" / "bash", "printf %s \"$4\"");
  write(dir / "without_bash" / "sh", "printf %s \"$2\"");
  for (const char* shell : {"with_bash", "without_bash"}) {
    auto run = testing::run_command({"/bin/sh", "-c", command}, "", {"PATH=" + (dir / shell).string()});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, script) << shell;
  }
  std::filesystem::remove_all(dir);
}

TEST(MonitorCommands, WindowsCommandsDecodeToTheirScripts) {
  const std::string command = worker::windows_command("BDP");
  EXPECT_LE(command.size(), worker::kWindowsCommandLimit);
  const std::string prefix =
      "powershell.exe -NoLogo -NoProfile -NonInteractive -Command \"Invoke-Expression "
      "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  ASSERT_TRUE(command.starts_with(prefix));
  ASSERT_TRUE(command.ends_with("')))\""));
  const std::string encoded = command.substr(prefix.size(), command.size() - prefix.size() - 5);
  auto decoded = text::base64::decode(encoded);
  ASSERT_TRUE(decoded);
  const std::string script(decoded->begin(), decoded->end());
  EXPECT_EQ(script, "[Console]::WriteLine('@ready');[Console]::Out.Flush();$req='BDP';\n" +
                        std::string(worker::windows_script()));

  auto kill = terminate::kill_command("Windows", 4242, "638000000000000000");
  ASSERT_TRUE(kill);
  auto kill_script = text::base64::decode(kill->substr(prefix.size(), kill->size() - prefix.size() - 5));
  ASSERT_TRUE(kill_script);
  const std::string text(kill_script->begin(), kill_script->end());
  EXPECT_NE(text.find("GetProcessById(4242)"), std::string::npos);
  EXPECT_NE(text.find("'638000000000000000'"), std::string::npos);
  for (const char* bad : {"18446744073709551616", "12:30", "12a", ""})
    EXPECT_FALSE(terminate::kill_command("Windows", 4242, bad)) << bad;
  EXPECT_FALSE(terminate::kill_command("Plan9", 4242, "1"));
  EXPECT_EQ(*terminate::kill_command("Linux", 77, "it's"),
            "/bin/sh -c " + text::quote_posix(terminate::unix_kill_script()) + " tarno-monitor 77 'it'\\''s'");
}

TEST(MonitorCommands, TerminateRequestReader) {
  using protocol::workspace::read_monitor_terminate_request;
  auto ok = read_monitor_terminate_request(json{{"target", "h"}, {"snapshot_id", "s"}, {"pid", 2}, {"start", "12"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pid, 2u);
  EXPECT_TRUE(read_monitor_terminate_request(json::array({"h", "s", 3, "x"})));
  for (const json& bad : {json{{"target", "h"}, {"snapshot_id", "s"}, {"pid", 2}, {"start", "1"}, {"signal", 9}},
                          json{{"target", "h"}, {"snapshot_id", "s"}, {"pid", -2}, {"start", "1"}},
                          json{{"target", "h"}, {"snapshot_id", "s"}, {"pid", 4294967296}, {"start", "1"}},
                          json{{"target", "h"}, {"snapshot_id", "s"}, {"start", "1"}}, json("x")})
    EXPECT_FALSE(read_monitor_terminate_request(bad)) << bad.dump();
  auto text = tarno::json::read_text<protocol::workspace::MonitorTerminateRequest>(
      R"({"target":"h","target":"h","snapshot_id":"s","pid":2,"start":"1"})");
  EXPECT_FALSE(text);
  const auto schema = tarno::json::root_schema<protocol::workspace::MonitorTerminateRequest>();
  EXPECT_EQ(schema["title"], "MonitorTerminateRequest");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["pid"]["format"], "uint32");
  EXPECT_EQ(schema["required"].size(), 4u);
}

}  // namespace
}  // namespace tarno::core::monitor
