// Reading and writing a dozen-field record through the record framework,
// beside nlohmann's own parse and dump of the same text. The framework's
// strict read (text to record) is meant to stay within twice the time of
// nlohmann's parse (text to value); the ratios are printed at the end.
// Beside them, the strict reader and nlohmann's parse on the request an
// agent sends to type 64 KiB into a console: 87 KB, almost all of it one
// Base64 string.
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/json/record.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace json = tarno::json;

// Times one record built in code as it is read from JSON text and written back, and the same text
// through nlohmann. kProfile is written once into kText while statics are initialised, and the
// record reads and parses start from that text, so both sides of a ratio handle the same bytes. A
// benchmark repeats one operation, hands the result to DoNotOptimize and reports the bytes
// covered. main pairs the benchmarks by name in the reporter and then runs them through it.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  // A friend defined inside the class is found by argument-dependent lookup: json::tag<Endpoint>
  // carries Endpoint as a template argument, which makes this overload visible to the framework
  // without a registration step.
  friend constexpr auto json_record(json::tag<Endpoint>) {
    return json::record<Endpoint>("Endpoint", json::field("host", &Endpoint::host),
                                  json::field("port", &Endpoint::port));
  }
};

// An aggregate that kProfile fills by position, so a member added or moved here has to be matched
// there. The members mix strings, signed and unsigned integers, a bool, a list, a nested record
// and two optionals, so one record exercises many kinds of field.
struct Profile {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> group;
  bool favorite = false;
  std::uint64_t created = 0;
  std::int64_t offset = 0;
  std::vector<std::string> tags;
  Endpoint jump;
  std::uint32_t timeout = 0;
  std::optional<std::uint64_t> revision;
  // The JSON names are spelled out apart from the members, so a new member stays out of the text
  // until it is listed here. The 30 given to timeout belongs to the record description; a Profile
  // built in code starts at 0.
  friend constexpr auto json_record(json::tag<Profile>) {
    return json::record<Profile>("Profile", json::field("id", &Profile::id), json::field("name", &Profile::name),
                                 json::field("address", &Profile::address), json::field("port", &Profile::port),
                                 json::field("username", &Profile::username), json::field("group", &Profile::group),
                                 json::field("favorite", &Profile::favorite), json::field("created", &Profile::created),
                                 json::field("offset", &Profile::offset), json::field("tags", &Profile::tags),
                                 json::field("jump", &Profile::jump),
                                 json::field("timeout", &Profile::timeout).or_default(30),
                                 json::field("revision", &Profile::revision));
  }
};

// One optional is set (group) and one is empty (revision), and offset is negative, so both states
// and a minus sign are part of the measured work.
const Profile kProfile{
    "3f2c9a1e-6b7d-4c55-9e21-8a0f4d2b7c19",
    "Production database primary",
    "db-primary.internal.example.com",
    22,
    "deploy",
    "infrastructure",
    true,
    1734566400123,
    -3600,
    {"prod", "database", "eu-west-1", "critical"},
    {"bastion.example.com", 2222},
    45,
    std::nullopt,
};

// Must stay below kProfile: statics of one source file are initialised in the order they are
// defined, and a kText placed above would be written from a record not yet constructed.
const std::string kText = json::write(kProfile);

// A new result is built and destroyed in each pass, so allocating its strings and tags is part of
// the time.
void BM_ReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto profile = json::read_text<Profile>(kText);
    // Nothing else uses the result; without this the compiler could drop the work being timed.
    benchmark::DoNotOptimize(profile);
  }
  // Set after the loop, when the iteration count is final: 1,000 passes over a 400-byte text would
  // count as 400,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
// Registers under the function's own name, which main repeats as a string; a rename has to be made
// in both places.
BENCHMARK(BM_ReadRecord);

// json is tarno::json here, so this is the project's own parser going from text to a generic
// value, with no Profile filled in.
void BM_StrictParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(kText);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_StrictParse);

// The baseline of two ratios, for BM_ReadRecord and for BM_StrictParse.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kText);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_NlohmannParse);

// The body of tarno_call serial.shell.input with 64 KiB of typed text.
const std::string kConsolePiece = [] {
  // 64u << 10 is 65,536 bytes. Base64 turns 3 bytes into 4 characters, which gives roughly 87,380
  // characters.
  std::string typed(64u << 10, 'x');
  for (std::size_t i = 0; i < typed.size(); ++i) typed[i] = static_cast<char>('a' + i % 26);
  // Adjacent raw literals are joined before + applies. The encoded text goes in unescaped, because
  // the Base64 alphabet has no quote or backslash.
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarno_call","arguments":)"
         R"({"action":"serial.shell.input","arguments":{"id":"0b6f2d4e-3c1a-4f8e-9d27-5a1c3e7b9f40","data":")" +
         tarno::text::base64::encode(typed) + R"("}}}})";
}();

void BM_StrictParseConsolePiece(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(kConsolePiece);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConsolePiece.size()));
}
BENCHMARK(BM_StrictParseConsolePiece);

void BM_NlohmannParseConsolePiece(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kConsolePiece);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConsolePiece.size()));
}
BENCHMARK(BM_NlohmannParseConsolePiece);

// The bytes counted are those of kText, which the same call on the same record produced.
void BM_WriteRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto text = json::write(kProfile);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_WriteRecord);

void BM_WriteValue(benchmark::State& state) {
  // Parsed once ahead of the loop, so the timed part is the write alone, from a generic value and
  // not from a Profile.
  const json::Value value = nlohmann::json::parse(kText);
  for (auto _ : state) {
    auto text = json::write(value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_WriteValue);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(kText);
  for (auto _ : state) {
    // dump() without an indent gives compact text, with no line breaks or padding to write.
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so what is left for the next check is unknown to it
  // and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "record text (" << kText.size() << " bytes): " << kText << "\n";
  // Each framework benchmark against its nlohmann counterpart.
  tarno::bench::TimeRatioReporter reporter;
  // The framework's benchmark comes first and its nlohmann counterpart second; the names must
  // match the registered ones.
  reporter.ratio("BM_ReadRecord", "BM_NlohmannParse");
  reporter.ratio("BM_StrictParse", "BM_NlohmannParse");
  reporter.ratio("BM_StrictParseConsolePiece", "BM_NlohmannParseConsolePiece");
  reporter.ratio("BM_WriteRecord", "BM_NlohmannDump");
  reporter.ratio("BM_WriteValue", "BM_NlohmannDump");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
