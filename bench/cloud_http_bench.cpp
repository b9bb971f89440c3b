// 1,000 GETs of 1 KiB over one kept-alive HTTPS connection to the mock
// cloud service: the device client (Boost.Beast under the kernel's TLS
// policy) beside curl fetching the same URLs, reusing its one connection.
// Each iteration pays for one connection set-up on both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarno/core/cloud/device.hpp"
#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/url.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"
#include "time_ratio_reporter.hpp"
#include "flags.hpp"

namespace {

namespace asio = boost::asio;
namespace cloud = tarno::core::cloud;

constexpr int kGets = 1000;

// Shared by both benchmarks and filled in by main before they run; BM_DeviceClient dereferences
// mock without a check.
std::unique_ptr<tarno::testing::TempDir> dir;
std::unique_ptr<tarno::testing::MockCloud> mock;
std::filesystem::path ca;
std::filesystem::path curl_config;

// Sends one request at a time, awaiting each answer before the next, and gives up at the first
// error, status other than 200 or body that is not 1024 bytes. The client and URL are taken by
// value so the coroutine frame keeps them alive while it is suspended.
asio::awaitable<bool> fetch_all(std::shared_ptr<cloud::http::Client> client, cloud::Url url) {
  for (int i = 0; i < kGets; ++i) {
    cloud::http::Request request;
    request.url = url;
    auto got = co_await client->send(std::move(request));
    if (!got || got->status != 200 || got->body.size() != 1024) co_return false;
  }
  co_return true;
}

// Client and io_context are made afresh inside the timed loop, so no connection carries over from
// one iteration to the next.
void BM_DeviceClient(benchmark::State& state) {
  const auto url = *cloud::Url::parse(mock->base() + "/kib");
  cloud::vantel::Device device{cloud::Uuid::random(), "Bench Mac"};
  for (auto _ : state) {
    auto builder = cloud::http::cloud_http_builder(std::chrono::seconds(10));
    if (!builder) return state.SkipWithError(builder.error().message.c_str());
    builder->default_headers = cloud::vantel::device_headers(device);
    auto client = builder->build();
    if (!client) return state.SkipWithError(client.error().message.c_str());
    asio::io_context io;
    // The coroutine makes progress only inside io.run(), on this thread. get() comes after it and
    // would rethrow anything the coroutine threw.
    auto done = asio::co_spawn(io, fetch_all(*client, url), asio::use_future);
    io.run();
    if (!done.get()) return state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}
// Wall time is needed for a fair comparison: curl works in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_DeviceClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<5>);

void BM_Curl(benchmark::State& state) {
  // --noproxy keeps a proxy from the environment out of the path. The file names sit in single
  // quotes for the shell, so they must not contain one.
  const std::string command = "curl -s --noproxy '*' --cacert '" + ca.string() + "' -K '" + curl_config.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<5>);

}  // namespace

int main(int argc, char** argv) {
  dir = std::make_unique<tarno::testing::TempDir>();
  auto authority = tarno::testing::TestCa::create(dir->path(), "bench-ca");
  if (!authority) return std::fprintf(stderr, "cloud_http_bench: %s\n", authority.error().c_str()), 1;
  auto cert = authority->issue(dir->path(), "cloud");
  if (!cert) return std::fprintf(stderr, "cloud_http_bench: %s\n", cert.error().c_str()), 1;
  // curl is given this root through --cacert; SSL_CERT_FILE names it for OpenSSL's default verify
  // paths, and is set before a client is built.
  ca = authority->root();
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto started = tarno::testing::MockCloud::start({cert->cert, cert->key});
  if (!started) return std::fprintf(stderr, "cloud_http_bench: %s\n", started.error().c_str()), 1;
  mock = std::move(*started);
  curl_config = dir->path() / "urls.curlrc";
  {
    std::ofstream out(curl_config);
    // Listing all the URLs in one config lets a single curl process fetch them and reuse its
    // connection. Each URL has its own output entry, as one entry covers only one URL.
    for (int i = 0; i < kGets; ++i) out << "url = \"" << mock->base() << "/kib\"\noutput = \"/dev/null\"\n";
  }
  tarno::bench::TimeRatioReporter reporter(
      "BM_DeviceClient", "BM_Curl", [](std::ostream& out, double ours, double theirs) {
        // Times arrive in seconds. With ours at 50 ms and curl at 45 ms the ratio is 0.90, which
        // meets the target; higher is better for the device client.
        out << "\n1,000 kept-alive HTTPS GETs of 1 KiB: device client " << ours * 1e3 << " ms, curl " << theirs * 1e3
            << " ms, ratio curl/ours " << theirs / ours << " (target >= 0.8)\n";
      });
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  // The mock goes before the directory that its certificate was issued into, and both go before
  // main returns rather than during static destruction.
  mock.reset();
  dir.reset();
  return rc;
}
