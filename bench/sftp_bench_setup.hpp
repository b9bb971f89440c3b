#pragma once
// The SSH benchmark set-up with one connection of tarnod's SSH layer to the
// host and its SFTP channel open, and the algorithms that connection
// negotiated, to which the OpenSSH peer is held.
#include <memory>
#include <string>

#include "ssh_bench_setup.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/ssh/connection.hpp"

namespace tarno::bench {

struct SftpBenchSetup : SshBenchSetup {
  std::shared_ptr<core::ssh::SshConnection> connection;
  std::shared_ptr<core::sftp::RemoteFiles> sftp;
  core::ssh::SshConnection::Algorithms algorithms;

  // Sets `error` when a step fails.
  void open_sftp() {
    core::ssh::ConnectRequest request;
    request.host = host;
    request.verifier = verifier();
    request.shared = shared;
    auto connected = runtime->run_until(core::ssh::connect(std::move(request)));
    if (!connected) return void(error = connected.error().debug());
    connection = *connected;
    auto negotiated = runtime->run_until(connection->algorithms());
    if (!negotiated || negotiated->cipher.empty()) return void(error = "the connection reports no cipher");
    algorithms = *negotiated;
    auto opened = runtime->run_until(core::sftp::files(connection));
    if (!opened) return void(error = opened.error().message());
    sftp = *opened;
  }

  ~SftpBenchSetup() {
    sftp.reset();
    connection.reset();
  }
};

}  // namespace tarno::bench
