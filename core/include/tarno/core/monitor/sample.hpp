#pragma once
// The records of the system monitor: one Sample of a monitored host as its
// collector reports it, and the Rates derived from two successive samples.
//
// Every record is written with all of its members: an absent optional value
// as null, an empty list as []. read_sample reads the Windows collector's
// JSON text strictly: one JSON value with only white space around it, no
// repeated key, unknown keys skipped at every level, each member of its own
// type (null only for optional members); any fault fails the whole sample.
// A JSON array of the members' values in declared order reads the same way.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"

namespace tarno::core::monitor {

struct CpuCounter {
  double total = 0;
  double idle = 0;

  friend bool operator==(const CpuCounter&, const CpuCounter&) = default;
  friend constexpr auto json_record(json::tag<CpuCounter>) {
    using R = CpuCounter;
    return json::record<R>("CpuCounter", json::field("total", &R::total), json::field("idle", &R::idle))
        .ignore_unknown();
  }
};

struct Network {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  friend bool operator==(const Network&, const Network&) = default;
  friend constexpr auto json_record(json::tag<Network>) {
    using R = Network;
    return json::record<R>("Network", json::field("name", &R::name), json::field("rx_bytes", &R::rx_bytes),
                           json::field("tx_bytes", &R::tx_bytes))
        .ignore_unknown();
  }
};

struct Process {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> rss;
  // With pid, names this process instance across samples: opaque text
  // from the host, empty when it gave none.
  std::string start;
  std::optional<double> cpu_percent;
  std::optional<std::string> user;
  std::optional<std::uint32_t> threads;

  friend bool operator==(const Process&, const Process&) = default;
  friend constexpr auto json_record(json::tag<Process>) {
    using R = Process;
    return json::record<R>("Process", json::field("pid", &R::pid), json::field("name", &R::name),
                           json::field("cpu_seconds", &R::cpu_seconds), json::field("rss", &R::rss),
                           json::field("start", &R::start), json::field("cpu_percent", &R::cpu_percent),
                           json::field("user", &R::user), json::field("threads", &R::threads))
        .ignore_unknown()
        .optional_tail_in_arrays();
  }
};

struct Disk {
  std::string path;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;

  friend bool operator==(const Disk&, const Disk&) = default;
  friend constexpr auto json_record(json::tag<Disk>) {
    using R = Disk;
    return json::record<R>("Disk", json::field("path", &R::path), json::field("total", &R::total),
                           json::field("available", &R::available), json::field("used", &R::used))
        .ignore_unknown();
  }
};

struct DiskCounter {
  std::string name;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;

  friend bool operator==(const DiskCounter&, const DiskCounter&) = default;
  friend constexpr auto json_record(json::tag<DiskCounter>) {
    using R = DiskCounter;
    return json::record<R>("DiskCounter", json::field("name", &R::name), json::field("read_bytes", &R::read_bytes),
                           json::field("write_bytes", &R::write_bytes))
        .ignore_unknown();
  }
};

struct Sample {
  std::optional<std::uint32_t> collector_pid;
  std::optional<double> collector_cpu_seconds;
  std::optional<std::uint64_t> collector_rss;
  std::string os;
  std::string arch;
  std::string release;
  std::optional<std::string> hardware;
  std::optional<std::uint32_t> cores;
  std::optional<CpuCounter> cpu;
  std::optional<double> cpu_percent;
  std::optional<double> cpu_user;
  std::optional<double> cpu_system;
  std::optional<double> cpu_user_percent;
  std::optional<double> cpu_system_percent;
  std::optional<std::uint64_t> memory_total;
  std::optional<std::uint64_t> memory_used;
  bool memory_estimated = false;
  std::optional<std::uint64_t> swap_total;
  std::optional<std::uint64_t> swap_used;
  std::optional<double> uptime_seconds;
  std::vector<double> load;
  std::vector<Network> networks;
  std::vector<Process> processes;
  std::vector<Disk> disks;
  std::vector<DiskCounter> disk_io;
  std::vector<std::string> warnings;
  // "visible_system" or "container" on Unix hosts; empty from Windows.
  std::string scope;

  friend bool operator==(const Sample&, const Sample&) = default;
  friend constexpr auto json_record(json::tag<Sample>) {
    using R = Sample;
    return json::record<R>(
               "Sample", json::field("collector_pid", &R::collector_pid),
               json::field("collector_cpu_seconds", &R::collector_cpu_seconds),
               json::field("collector_rss", &R::collector_rss), json::field("os", &R::os).or_default(),
               json::field("arch", &R::arch).or_default(), json::field("release", &R::release).or_default(),
               json::field("hardware", &R::hardware), json::field("cores", &R::cores), json::field("cpu", &R::cpu),
               json::field("cpu_percent", &R::cpu_percent), json::field("cpu_user", &R::cpu_user),
               json::field("cpu_system", &R::cpu_system), json::field("cpu_user_percent", &R::cpu_user_percent),
               json::field("cpu_system_percent", &R::cpu_system_percent), json::field("memory_total", &R::memory_total),
               json::field("memory_used", &R::memory_used),
               json::field("memory_estimated", &R::memory_estimated).or_default(false),
               json::field("swap_total", &R::swap_total), json::field("swap_used", &R::swap_used),
               json::field("uptime_seconds", &R::uptime_seconds), json::field("load", &R::load).or_default(),
               json::field("networks", &R::networks).or_default(), json::field("processes", &R::processes).or_default(),
               json::field("disks", &R::disks).or_default(), json::field("disk_io", &R::disk_io).or_default(),
               json::field("warnings", &R::warnings).or_default(), json::field("scope", &R::scope).or_default())
        .ignore_unknown()
        .optional_tail_in_arrays();
  }
};

struct NetworkRate {
  std::string name;
  std::optional<double> rx_per_second;
  std::optional<double> tx_per_second;

  friend bool operator==(const NetworkRate&, const NetworkRate&) = default;
  friend constexpr auto json_record(json::tag<NetworkRate>) {
    using R = NetworkRate;
    return json::record<R>("NetworkRate", json::field("name", &R::name),
                           json::field("rx_per_second", &R::rx_per_second),
                           json::field("tx_per_second", &R::tx_per_second));
  }
};

struct DiskRate {
  std::string name;
  std::optional<double> read_per_second;
  std::optional<double> write_per_second;

  friend bool operator==(const DiskRate&, const DiskRate&) = default;
  friend constexpr auto json_record(json::tag<DiskRate>) {
    using R = DiskRate;
    return json::record<R>("DiskRate", json::field("name", &R::name),
                           json::field("read_per_second", &R::read_per_second),
                           json::field("write_per_second", &R::write_per_second));
  }
};

struct Rates {
  std::optional<double> cpu_percent;
  std::optional<double> cpu_user_percent;
  std::optional<double> cpu_system_percent;
  std::vector<NetworkRate> networks;
  std::vector<DiskRate> disk_io;

  friend bool operator==(const Rates&, const Rates&) = default;
  friend constexpr auto json_record(json::tag<Rates>) {
    using R = Rates;
    return json::record<R>(
        "Rates", json::field("cpu_percent", &R::cpu_percent), json::field("cpu_user_percent", &R::cpu_user_percent),
        json::field("cpu_system_percent", &R::cpu_system_percent), json::field("networks", &R::networks).or_default(),
        json::field("disk_io", &R::disk_io).or_default());
  }
};

// The Windows collector's sample text, trimmed of white space first.
std::expected<Sample, std::string> read_sample(std::string_view text);

}  // namespace tarno::core::monitor
