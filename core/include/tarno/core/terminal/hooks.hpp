#pragma once
// What a session hands its output to besides its buffers and the
// notification sink (notifications/sink.hpp). Each is owned by another part
// of the daemon (the operation-log recorder, the ZMODEM controller) and
// attached to the session later, at registration; the session sees them
// only through these interfaces.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/terminal/actor.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::core::terminal {

// Records a terminal's output. Must not block: a recorder only queues.
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // Enabled and has lost no events.
  virtual bool recording() const = 0;
  // One output or standard-error event; the session cuts pieces of at most
  // 16,384 bytes.
  virtual void output(ByteView bytes) = 0;
  virtual void error_output(ByteView bytes) = 0;
  // Ends the recording with the terminal's exit code.
  virtual void finish(std::optional<std::int32_t> exit_code) = 0;

  // Someone typed (the bytes are not recorded); marks of one actor closer
  // together than 300 ms are one mark.
  virtual void input(const Actor&) {}
  virtual void resize(std::uint16_t /*cols*/, std::uint16_t /*rows*/) {}
  // Input control passed to this actor.
  virtual void control(const Actor&) {}
  // Output was lost before it reached the recorder.
  virtual void gap() {}
  // Switches the recording of output and input; the state afterwards.
  virtual bool set_enabled(bool) { return false; }
  virtual bool enabled() const { return false; }
};

// Sees the output before it is displayed and keeps what belongs to a file
// transfer (ZMODEM).
class TransferController {
 public:
  virtual ~TransferController() = default;
  // The bytes to display out of `bytes` (possibly none).
  virtual Bytes feed(ByteView bytes) = 0;
  virtual void cancel() = 0;
  // Whether this transfer may still send to the terminal.
  virtual bool allows_outgoing(std::string_view transfer_id) = 0;
  // A transfer runs: typing and control changes wait for its end.
  virtual bool busy() const { return false; }
};

}  // namespace tarno::core::terminal
