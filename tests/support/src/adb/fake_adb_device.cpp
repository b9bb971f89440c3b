/*
 * Plays the device end of the adb protocol on a loopback TCP port. The accept loop gives each
 * connection a thread, which does the handshake unless the device is raw, and then either hands
 * the link to the test or runs the built-in services on it: streams of known data, shells, sync,
 * TCP and reverse forwards. A link's thread reads its packets while a writer thread sends. Stream
 * state is under the link's `lock_`, logs and settings shared with the test under the device's
 * `mutex_`; where both are needed, `lock_` is taken first.
 */
#include "tarno/testing/fake_adb_device.hpp"

#include "fake_adb_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <atomic>
#include <functional>
#include <map>
#include <set>

namespace tarno::testing {

namespace adb_wire {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// adb's data check is a plain sum of the bytes, not a CRC: "abc" gives 97 + 98 + 99 = 294.
std::uint32_t byte_sum(std::string_view bytes) {
  std::uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  return sum;
}

// The header is six little-endian words: command, two arguments, data length, check and magic,
// which is the command with its bits inverted. The optional values replace the computed ones, so a
// test can send a header that contradicts its data.
std::string encode(const Packet& p, std::optional<std::uint32_t> check, std::optional<std::uint32_t> magic,
                   std::optional<std::uint32_t> length) {
  std::string out = le32(p.command) + le32(p.arg0) + le32(p.arg1) +
                    le32(length.value_or(static_cast<std::uint32_t>(p.data.size()))) +
                    le32(check.value_or(byte_sum(p.data))) + le32(magic.value_or(p.command ^ 0xFFFFFFFFu));
  return out + p.data;
}

}  // namespace adb_wire

namespace {

using namespace adb_wire;
using Clock = std::chrono::steady_clock;

std::uint32_t read_le32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char matters: a byte of 0x80 or more would otherwise be sign-extended and
  // set the bits above it.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
    // test program.
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The host's key, rebuilt from the Base64 key block of an offered public key
// or an adbkey.pub; null when the text is not one.
EVP_PKEY* key_from_block(std::string_view base64) {
  // 700 characters decode to 700 / 4 * 3 = 525 bytes. EVP_DecodeBlock() counts padding as data, so
  // that is one more than the 524 bytes the block has: the exponent's four start at 520.
  if (base64.size() != 700) return nullptr;
  unsigned char block[528];
  if (EVP_DecodeBlock(block, reinterpret_cast<const unsigned char*>(base64.data()), 700) != 525) return nullptr;
  // The block starts with the modulus length in 32-bit words: 64 words are the 256 bytes read from
  // offset 8, least significant first.
  if (read_le32(reinterpret_cast<const char*>(block)) != 64) return nullptr;
  BIGNUM* n = BN_lebin2bn(block + 8, 256, nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, read_le32(reinterpret_cast<const char*>(block + 520)));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // `key` stays null when either call fails, and the caller sees that after the same clean-up.
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

bool verify(std::string_view base64_block, const std::string& token, const std::string& signature) {
  EVP_PKEY* key = key_from_block(base64_block);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The token is passed as the digest itself: EVP_PKEY_verify() does not hash, so the 20 random
  // bytes stand where a SHA-1 digest would.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::string random_token() {
  // 20 bytes is the size of a SHA-1 digest, which verify() relies on.
  std::string token(20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), 20);
  return token;
}

// Data of the built-in sources: byte i of a stream is (i * 7) mod 251. It
// repeats every 251 bytes, so pieces are cut from one prepared run.
std::string pattern(std::uint64_t offset, std::size_t n) {
  // The extra 251 bytes leave at least 1 MiB after whatever start is picked below, so a piece up
  // to that size is one append. Offset 500 starts at 500 % 251 = 249, where the byte is 237, the
  // same as (500 * 7) % 251.
  static const std::string run = [] {
    std::string out(0x100000 + 251, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7) % 251);
    return out;
  }();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const auto at = static_cast<std::size_t>((offset + out.size()) % 251);
    out.append(run, at, std::min(n - out.size(), run.size() - at));
  }
  return out;
}

}  // namespace

// The link owns the descriptor from here and closes it in its destructor.
FakeAdbLink::FakeAdbLink(int fd) : fd_(fd) {}
FakeAdbLink::~FakeAdbLink() {
  if (fd_ >= 0) ::close(fd_);
}

// Wakes a thread blocked in receive() without closing the descriptor, so its number cannot be
// reused while that thread still has it.
void FakeAdbLink::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool FakeAdbLink::read_exact(char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const auto got = ::recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // `closed_` is set for an end of stream or a socket error but not for a timeout, which lets
    // wait_closed() tell a quiet link from one that is gone.
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// An empty result means either that nothing came within `limit` or that the link is finished;
// `closed_` tells them apart.
std::optional<Packet> FakeAdbLink::receive(std::chrono::milliseconds limit) {
  // Once a header has begun, the rest of the packet gets a generous limit
  // of its own, so that a packet is never cut in two by a short timeout.
  char head[24];
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  if (!read_exact(head, 24, deadline)) return std::nullopt;
  Packet packet{read_le32(head), read_le32(head + 4), read_le32(head + 8), {}};
  const auto length = read_le32(head + 12);
  // A length above 1 MiB ends the link: without reading that much there is no way to find where
  // the next packet begins.
  if (length > 0x100000) {
    closed_ = true;
    return std::nullopt;
  }
  packet.data.resize(length);
  if (length > 0 && !read_exact(packet.data.data(), length, deadline)) return std::nullopt;
  return packet;
}

bool FakeAdbLink::send(const Packet& packet) { return write_all(fd_, encode(packet)); }
bool FakeAdbLink::send_raw(const std::string& bytes) { return write_all(fd_, bytes); }

// Packets that still arrive are read and dropped, since the end of the stream shows only once all
// before it has been read.
bool FakeAdbLink::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    (void)receive(left);
  }
  return true;
}

// Returns null when no port can be had. The port in `address` is 0, so the system picks one and
// getsockname() tells which.
std::unique_ptr<FakeAdbDevice> FakeAdbDevice::start(Options options) {
  std::unique_ptr<FakeAdbDevice> device(new FakeAdbDevice);
  device->options_ = std::move(options);
  device->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // An ephemeral port is far above the 5555-5585 that adb scans.
  if (::bind(device->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(device->listener_, 16) != 0 ||
      ::getsockname(device->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return nullptr;
  device->port_ = ntohs(address.sin_port);
  // The raw pointer holds because the destructor joins this thread before the device goes.
  device->acceptor_ = std::thread([d = device.get()] { d->accept_loop(); });
  return device;
}

// Stops in steps that depend on each other. Shutting down the sockets makes the link threads'
// reads end, and shutting down the listener wakes the accept loop. `links_` is taken only after
// the acceptor is joined, as that thread adds to it, and is joined outside `mutex_`, which the
// ending links still need.
FakeAdbDevice::~FakeAdbDevice() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> links;
  {
    std::lock_guard lk(mutex_);
    links.swap(links_);
  }
  for (auto& t : links) t.join();
}

void FakeAdbDevice::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mutex_);
      // A connection accepted after the destructor went through `fds_` would be missed by it, so
      // it is turned away here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(fd);
      // Links that have ended give back their threads, so that a device
      // serving link after link stays light.
      for (const auto id : ended_links_) {
        // The search finds its thread: links are started under `mutex_`, which serve() also needs
        // to record its id, so the handle is in `links_` before the id can be listed.
        const auto at =
            std::find_if(links_.begin(), links_.end(), [&](const std::thread& t) { return t.get_id() == id; });
        ended.push_back(std::move(*at));
        links_.erase(at);
      }
      ended_links_.clear();
      links_.emplace_back([this, fd] {
        // Named so that a benchmark can tell the device's own work apart.
        ::pthread_setname_np(::pthread_self(), "fake-adb-link");
        serve(fd);
      });
    }
    // Joined after `mutex_` is released, so that a link still closing its socket does not hold up
    // those waiting for the lock.
    for (auto& thread : ended) thread.join();
  }
}

void FakeAdbDevice::log(std::string entry) {
  std::lock_guard lk(mutex_);
  auth_log_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<std::string> FakeAdbDevice::auth_log() const {
  std::lock_guard lk(mutex_);
  return auth_log_;
}
std::vector<std::string> FakeAdbDevice::opened_services() const {
  std::lock_guard lk(mutex_);
  return services_;
}
std::size_t FakeAdbDevice::links_closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}
std::vector<std::string> FakeAdbDevice::trusted_keys() const {
  // A copy, because a handshake on another link may add a key while the caller goes through the
  // list.
  std::lock_guard lk(mutex_);
  return options_.trusted_keys;
}

// `count` is a total since the device started, not a number of further closes. Links handed out by
// next_link() are not counted by serve().
bool FakeAdbDevice::wait_links_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, limit, [&] { return closed_ >= count; });
}

// Links come out in the order in which they became ready, and the caller owns what it gets; null
// when none did in time.
std::unique_ptr<FakeAdbLink> FakeAdbDevice::next_link(std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  if (!changed_.wait_for(lk, limit, [&] { return !ready_.empty(); })) return nullptr;
  auto link = std::move(ready_.front());
  ready_.pop_front();
  return link;
}

void FakeAdbDevice::serve(int fd) {
  // Packets go out as they are made, as from a device's USB endpoint; Nagle's
  // wait for the host's delayed acknowledgement would stall every exchange.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto link = std::make_unique<FakeAdbLink>(fd);
  const bool ok = options_.raw || handshake(*link);
  // The test takes the link over. Its descriptor leaves `fds_`, so the device's destructor no
  // longer shuts it down, and this thread ends while the link lives on.
  if (ok && (options_.scripted || options_.raw)) {
    std::lock_guard lk(mutex_);
    std::erase(fds_, fd);
    ready_.push_back(std::move(link));
    ended_links_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    return;
  }
  if (ok) run_services(*link);
  std::lock_guard lk(mutex_);
  // The number must leave `fds_` before the link closes it; otherwise the destructor could shut
  // down another file that got the same number.
  std::erase(fds_, fd);
  ++closed_;
  ended_links_.push_back(std::this_thread::get_id());
  changed_.notify_all();
  // The link (and its descriptor) goes here, outside no lock it needs.
}

// Takes the host's CNXN, runs the key exchange if asked to, and answers with the device's own
// CNXN. False means the link is to be dropped. In an AUTH packet the first argument gives the
// type: 1 is a token from the device, 2 a signature from the host, 3 a public key from the host.
bool FakeAdbDevice::handshake(FakeAdbLink& link) {
  auto hello = link.receive(std::chrono::seconds(30));
  if (!hello || hello->command != kCnxn) return false;
  link.host_max_payload = hello->arg1;
  const bool host_wants = hello->data.find("delayed_ack") != std::string::npos;
  // Delayed acknowledgement is on only if the option, the host's banner and the device's banner
  // all have it. It changes what OKAY carries, so both ends must agree.
  link.delayed_ack = options_.delayed_ack && host_wants && options_.banner.find("delayed_ack") != std::string::npos;
  if (options_.require_auth) {
    std::string token = random_token();
    log("token");
    if (!link.send({kAuth, 1, 0, token})) return false;
    for (;;) {
      auto p = link.receive(std::chrono::seconds(30));
      if (!p) return false;
      if (p->command != kAuth) {
        log("unexpected packet during auth");
        return false;
      }
      if (p->arg0 == 2) {
        std::optional<std::size_t> accepted;
        // Worked on as a copy, so that `mutex_` is not held through the RSA checks. The log names
        // the index of the key that matched.
        const auto keys = trusted_keys();
        for (std::size_t i = 0; i < keys.size() && !accepted; ++i)
          if (verify(keys[i], token, p->data)) accepted = i;
        if (accepted) {
          log("signature accepted by key " + std::to_string(*accepted));
          break;
        }
        log("signature rejected");
      } else if (p->arg0 == 3) {
        log("public key offered");
        // The offer is the Base64 block, a space, a comment and a NUL. The explicit length of 2
        // keeps the NUL in the set of characters searched for, where a plain C string would end
        // before it.
        const auto end = p->data.find_first_of(std::string_view(" \0", 2));
        const std::string block = p->data.substr(0, end);
        EVP_PKEY* key = key_from_block(block);
        const bool well_formed = key != nullptr && !p->data.empty() && p->data.back() == '\0';
        EVP_PKEY_free(key);
        if (!well_formed) {
          log("public key malformed");
        } else if (options_.accept_offered_key) {
          // The user taking a moment to accept the key on the phone.
          if (options_.accept_delay.count() > 0) std::this_thread::sleep_for(options_.accept_delay);
          {
            std::lock_guard lk(mutex_);
            options_.trusted_keys.push_back(block);
          }
          log("public key trusted");
          // A key just accepted ends the exchange; the host does not have to sign with it on this
          // link.
          break;
        } else {
          log("public key declined");
        }
      } else {
        log("unexpected auth type");
        return false;
      }
      // After a rejection the host may try another key or offer one. The fresh token means that a
      // signature over the previous one no longer verifies.
      token = random_token();
      log("token");
      if (!link.send({kAuth, 1, 0, token})) return false;
    }
  }
  std::string banner = options_.banner;
  if (options_.banner_nul) banner.push_back('\0');
  return link.send({kCnxn, options_.version, options_.max_payload, banner});
}

namespace {

// Hands packets to a writer thread, so that reading never waits on writing:
// both sides may send a megabyte at the same moment.
class Writer {
 public:
  explicit Writer(FakeAdbLink& link) : link_(link), thread_([this] { run(); }) {}
  // Packets queued before this point are still sent: run() leaves its loop only once the queue is
  // empty, so a last CLSE is not lost.
  ~Writer() {
    {
      std::lock_guard lk(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void send(Packet packet) {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(packet));
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mutex_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto p = std::move(queue_.front());
      queue_.pop_front();
      // Sending happens without the lock, so send() returns at once even while the socket is full.
      lk.unlock();
      const bool ok = link_.send(p);
      lk.lock();
      // Once a send fails the connection is of no use, so what waits behind it is dropped.
      if (!ok) queue_.clear();
    }
  }
  FakeAdbLink& link_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  bool done_ = false;
  // Declared last so that the mutex, condition and queue exist before run() starts to use them.
  std::thread thread_;
};

// One shell command: its process, the pipes (or PTY master) to it, and a
// thread that writes what the host sends to its standard input.
struct ShellProc {
  bool v2 = false;
  bool pty = false;
  bool stdout_only = false;
  pid_t pid = -1;                   // -1 once reaped; see kill_group
  int in = -1, out = -1, err = -1;  // with a PTY all three are the master
  std::string inbound;              // host bytes not yet a whole v2 packet
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> stdin_queue;  // nullopt: close stdin
  // Set under `mutex` by halt(); the stdin thread drops what is still queued when it sees it, and
  // the output thread stops reading.
  bool stop = false;
  // Set when the output thread is done with the command, so that the link
  // can join both threads instead of keeping them to its end.
  std::atomic<bool> finished{false};
  std::thread stdin_thread;
  std::thread output_thread;

  // With a PTY `in` is the master and `out` a duplicate of it, so each number is closed once. The
  // stdin thread sets `in` to -1 when it has closed it.
  ~ShellProc() {
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }
  // Stops the process and joins both threads (which hold the process too).
  void halt() {
    {
      std::lock_guard lk(mutex);
      stop = true;
    }
    // The notice wakes a stdin thread waiting for data, and the kill releases one stuck writing to
    // a command that does not read. Both must come before the joins.
    cv.notify_all();
    kill_group();
    if (stdin_thread.joinable()) stdin_thread.join();
    if (output_thread.joinable()) output_thread.join();
  }

  // Kills the command's process group, unless the output thread has reaped
  // the command: its id may be another process's by then. `pid` changes
  // under `mutex` once the threads run.
  void kill_group() {
    std::lock_guard lk(mutex);
    // The command leads a session, and so a group, of its own, which makes the negative id reach
    // its children as well.
    if (pid > 0) ::kill(-pid, SIGKILL);
  }

  // Waits for the command to end and reaps it (output thread only); its
  // wait status. The wait itself leaves the process unreaped, so that a
  // kill beside it cannot reach a reused id.
  int reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(mutex);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  void feed(std::optional<std::string> data) {
    std::lock_guard lk(mutex);
    stdin_queue.push_back(std::move(data));
    cv.notify_all();
  }

  void run_stdin() {
    for (;;) {
      std::unique_lock lk(mutex);
      cv.wait(lk, [&] { return stop || !stdin_queue.empty(); });
      if (stop) return;
      auto item = std::move(stdin_queue.front());
      stdin_queue.pop_front();
      // Writing goes on outside the lock, so the link's thread can keep feeding a command that is
      // slow to read.
      lk.unlock();
      if (!item) {
        // Closing the master would cut off the output too, so a terminal gets Ctrl-D, its
        // end-of-file character. A pipe is simply closed.
        if (pty) {
          (void)!::write(in, "\x04", 1);
        } else if (in >= 0) {
          ::close(in);
          in = -1;
        }
        continue;
      }
      // Data that comes after the close is dropped, but the queue is still emptied.
      if (in < 0) continue;
      std::size_t done = 0;
      while (done < item->size()) {
        const auto n = ::write(in, item->data() + done, item->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
  }
};

// The command's process: mksh -c COMMAND, or an interactive mksh.
// The process's environment with `extra` ("NAME=VALUE") put over it.
std::vector<std::string> shell_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so that an extra "PATH=/x" replaces PATH but leaves a variable such
    // as PATH_INFO alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); }))
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the command on a PTY or on pipes and returns null if that fails. No threads run yet;
// open_shell() starts them once the stream has its id.
std::unique_ptr<ShellProc> spawn_shell(const std::string& command, bool v2, bool pty, bool stdout_only,
                                       const std::vector<std::string>& extra_env) {
  const auto env_text = shell_environment(extra_env);
  std::vector<char*> envp;
  // These point into `env_text`, which therefore has to live until the process is started.
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto proc = std::make_unique<ShellProc>();
  proc->v2 = v2;
  proc->pty = pty;
  proc->stdout_only = stdout_only;
  const char* argv_cmd[] = {"mksh", "-c", command.c_str(), nullptr};
  const char* argv_interactive[] = {"mksh", "-i", nullptr};
  // An empty command asks for an interactive shell.
  char* const* argv = const_cast<char* const*>(command.empty() ? argv_interactive : argv_cmd);
  if (pty) {
    int master = -1;
    // 24 rows by 80 columns until the host sends a window packet.
    winsize ws{24, 80, 0, 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::execvpe("mksh", argv, envp.data());
      ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    proc->pid = pid;
    proc->in = master;
    // A descriptor of its own for reading, so that closing `in` and closing `out` do not hit the
    // same number.
    proc->out = ::dup(master);
    ::fcntl(proc->out, F_SETFD, FD_CLOEXEC);
    return proc;
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of commands started meanwhile by other links: an inherited
  // write end would hold a pipe open after its own command ended. The copies on 0, 1 and 2 made by
  // dup2 do not have the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
  const int null = stdout_only ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  // posix_spawn rather than fork: a fork copies the page tables of the whole
  // test process (large under the sanitizers), so thousands of commands
  // would get slower and slower.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The legacy shell carries one stream: stderr shares stdout's pipe, so
  // that what the command writes keeps its order (an exit marker on stdout
  // never overtakes what it wrote to stderr before).
  const bool one_stream = !v2 && !stdout_only;
  ::posix_spawn_file_actions_adddup2(&actions, stdout_only ? null : one_stream ? out[1] : err[1], 2);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "mksh", &actions, &attributes, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return nullptr;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Like the child's pipe ends above, this is needed only by the child. While `out[1]` stayed open
  // here, reading the output would not come to an end.
  if (null >= 0) ::close(null);
  if (stdout_only || one_stream) {
    ::close(err[0]);
    // With -1 the output thread watches standard output alone.
    err[0] = -1;
  }
  proc->pid = pid;
  proc->in = in[1];
  proc->out = out[0];
  proc->err = err[0];
  return proc;
}

// A packet of the v2 shell protocol: the id, a little-endian length and the data. frame(1, "hi")
// is 01 02 00 00 00 followed by the two letters.
std::string frame(std::uint8_t id, std::string_view data) {
  std::string out(1, static_cast<char>(id));
  out += le32(static_cast<std::uint32_t>(data.size()));
  out.append(data);
  return out;
}

// One open stream, stored under the device's id for it; `host_id` is the host's. Which of the
// other fields are in use depends on `kind`, while `output`, `credit` and `awaiting_okay` are what
// pump() works with for all kinds.
struct DeviceStream {
  std::uint32_t host_id = 0;
  enum class Kind { echo, source, chunks, sink, shell, sync, tcp } kind = Kind::echo;
  std::shared_ptr<ShellProc> shell;
  std::shared_ptr<fake_adb::TcpStream> tcp;
  int pending_fd = -1;  // a device-opened stream's socket until the host's OKAY
  bool opened_by_device = false;
  std::shared_ptr<FakeSyncService> sync;
  std::int64_t credit = 0;  // host window left (delayed acknowledgement)
  // Without delayed acknowledgement a stream may have one WRTE on its way; this holds the next one
  // back until the OKAY.
  bool awaiting_okay = false;
  std::deque<std::string> output;  // chunks to send
  std::uint64_t source_left = 0;   // bytes still to generate
  std::uint64_t source_offset = 0;
  // Ends the stream with CLSE, but only after `output` and the generated bytes have gone out.
  bool close_when_sent = false;
  std::uint64_t sink_expected = 0;
  std::uint64_t received = 0;
  std::uint32_t sum = 0;
};

// The feature names of a banner's "features=" list.
std::set<std::string> banner_features(std::string_view banner) {
  std::set<std::string> out;
  const auto at = banner.find("features=");
  if (at == std::string_view::npos) return out;
  // 9 is the length of "features=". From "device::features=shell_v2,cmd;" the list is cut at the
  // semicolon and gives "shell_v2" and "cmd".
  auto rest = banner.substr(at + 9);
  rest = rest.substr(0, rest.find(';'));
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    out.emplace(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Digits only: a sign, a space or an empty text gives nothing, so a request such as "source:" is
// refused.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

void FakeAdbDevice::shell_event(std::string entry) {
  std::lock_guard lk(mutex_);
  shell_events_.push_back(std::move(entry));
  changed_.notify_all();
}
// Counts what the command wrote, before v2 framing adds its headers.
void FakeAdbDevice::count_output(std::size_t n) {
  std::lock_guard lk(mutex_);
  shell_output_ += n;
}
std::vector<std::string> FakeAdbDevice::shell_events() const {
  std::lock_guard lk(mutex_);
  return shell_events_;
}
std::vector<std::string> FakeAdbDevice::window_payloads() const {
  std::lock_guard lk(mutex_);
  return window_payloads_;
}
std::uint64_t FakeAdbDevice::shell_output_bytes() const {
  std::lock_guard lk(mutex_);
  return shell_output_;
}
std::vector<std::string> FakeAdbDevice::reverse_entries() const {
  std::lock_guard lk(mutex_);
  return reverses_;
}
// The next `count` well-formed requests to install a reverse entry fail with `text`; later ones
// are handled normally.
void FakeAdbDevice::refuse_reverses(std::size_t count, std::string text) {
  std::lock_guard lk(mutex_);
  refusals_ = count;
  refusal_text_ = std::move(text);
}
// While set, a removal gets no reply and leaves the entry in place, and a listing gets no reply
// either.
void FakeAdbDevice::set_silent_removal(bool silent) {
  std::lock_guard lk(mutex_);
  silent_removal_ = silent;
}
// While set, a request to install an entry is accepted as a stream, but nothing is installed and
// no reply follows.
void FakeAdbDevice::set_silent_install(bool silent) {
  std::lock_guard lk(mutex_);
  silent_install_ = silent;
}

// The built-in services of one link, from the host's OPEN of a stream to its
// end. Shell, sync and TCP streams have threads of their own that reach the
// streams too: everything of a stream holds `lock_`.
class FakeAdbDevice::LinkServices {
 public:
  LinkServices(FakeAdbDevice& device, FakeAdbLink& link)
      : device_(device),
        options_(device.options_),
        link_(link),
        writer_(link),
        delayed_(link.delayed_ack),
        chunk_limit_(std::min<std::size_t>(device.options_.max_payload, link.host_max_payload)) {}

  // Serves the host's packets until the link ends, then ends every stream.
  void run();

 private:
  using Streams = std::map<std::uint32_t, DeviceStream>;
  struct Accepted {
    std::uint32_t id;
    Streams::iterator stream;
  };
  // A reverse entry: the host end its connections open, and its listener.
  struct Reverse {
    std::string host;
    std::unique_ptr<fake_adb::ReverseListener> listener;
  };

  void open(const Packet& p);
  void write(Packet& p);
  void okay(const Packet& p);

  // One function per service; each answers the OPEN (OKAY, or CLSE for a
  // name it cannot serve) and starts the stream.
  void open_echo(DeviceStream s);
  void open_source(std::string_view count, DeviceStream s);
  void open_chunks(std::string_view spec, DeviceStream s);
  void open_sink(std::string_view count, DeviceStream s);
  void open_sync(DeviceStream s);
  void open_tcp(const std::string& name, DeviceStream s);
  void open_reverse(const std::string& name, DeviceStream s);
  void open_shell(const std::string& name, DeviceStream s);

  // A local id of 0 tells the host that no stream was made.
  void refuse(const DeviceStream& s) { writer_.send({kClse, 0, s.host_id, {}}); }
  Accepted accept(DeviceStream s);
  // Sends what the stream has ready, and ends it when that was its last.
  void send_ready(std::uint32_t id, Streams::iterator it) {
    // `it` is invalid after this when the stream ended, so callers must not touch the stream
    // again.
    if (pump(id, it->second)) end_stream(it);
  }
  bool pump(std::uint32_t id, DeviceStream& s);
  void end_stream(Streams::iterator it);

  // Sync services and TCP streams hand their replies over here; they go out
  // as the host acknowledges, a few packets ahead.
  bool deliver_sync(std::uint32_t id, std::string data);
  void sync_finished(std::uint32_t id);
  void start_tcp(std::uint32_t id, DeviceStream& s, int fd);

  void run_output(std::uint32_t id, const std::shared_ptr<ShellProc>& proc);
  void to_shell(ShellProc& proc, std::string data);

  void publish_reverses();
  void open_toward_host(int fd, const std::string& host);
  std::optional<std::string> reverse_reply(const std::string& name);

  void finish();

  FakeAdbDevice& device_;
  const Options& options_;
  FakeAdbLink& link_;
  Writer writer_;
  const bool delayed_;
  // The largest payload both ends take: the smaller of the device's limit and the one in the
  // host's CNXN.
  const std::size_t chunk_limit_;
  std::mutex lock_;
  // Signalled when an OKAY arrives, a stream ends or the link is done; threads delivering output
  // wait on it.
  std::condition_variable progress_;
  Streams streams_;
  std::uint32_t next_id_ = 100;
  bool link_done_ = false;
  // Used by the link's own thread alone, which is why run() can go through the list without
  // `lock_`.
  std::vector<std::shared_ptr<ShellProc>> shells_;
  // Sync services and TCP streams are kept here until their threads are
  // done, since one may end its stream from its own thread.
  std::vector<std::shared_ptr<FakeSyncService>> syncs_;
  std::vector<std::shared_ptr<fake_adb::TcpStream>> tcps_;
  // Reverse entries of this link by device spec; removed ones are retired
  // and destroyed outside `lock_`, which their accept threads take.
  std::map<std::string, Reverse> reverses_;
  std::vector<std::unique_ptr<fake_adb::ReverseListener>> retired_;
};

void FakeAdbDevice::run_services(FakeAdbLink& link) { LinkServices(*this, link).run(); }

void FakeAdbDevice::LinkServices::run() {
  for (;;) {
    // The accept threads of removed listeners may be waiting for `lock_`, so the listeners are
    // destroyed here, before it is taken.
    retired_.clear();
    // An hour without a packet ends the link just as a close does.
    auto p = link_.receive(std::chrono::hours(1));
    if (!p) break;
    // Finished commands give back their threads (outside `lock_`, which they
    // take), so that a link serving thousands of commands stays light.
    std::erase_if(shells_, [](const std::shared_ptr<ShellProc>& shell) {
      if (!shell->finished) return false;
      // The output thread is at its end, so this mainly wakes the stdin thread and joins both.
      shell->halt();
      return true;
    });
    // So do sync services and TCP streams whose threads are done; a stream
    // still open keeps its own, and joins them when it ends.
    std::erase_if(syncs_, [](const std::shared_ptr<FakeSyncService>& service) { return service->ended(); });
    std::erase_if(tcps_, [](const std::shared_ptr<fake_adb::TcpStream>& stream) { return stream->ended(); });
    // Held until the packet is dealt with, so the stream threads see its effects as a whole.
    std::unique_lock lk(lock_);
    if (p->command == kOpen) {
      open(*p);
    } else if (p->command == kWrte) {
      write(*p);
    } else if (p->command == kOkay) {
      okay(*p);
    } else if (p->command == kClse) {
      // The second argument is the receiver's id for the stream, here the device's. A CLSE for one
      // that ended already is ignored.
      if (auto it = streams_.find(p->arg1); it != streams_.end()) end_stream(it);
    }
  }
  finish();
}

void FakeAdbDevice::LinkServices::open(const Packet& p) {
  std::string name = p.data;
  if (!name.empty() && name.back() == '\0') name.pop_back();
  {
    std::lock_guard names(device_.mutex_);
    device_.services_.push_back(name);
  }
  DeviceStream s;
  // In an OPEN the first argument is the host's id. The second is the window it grants from the
  // start, which counts only with delayed acknowledgement.
  s.host_id = p.arg0;
  s.credit = p.arg1;
  // adb's client quotes each word of an exec-out command line.
  std::string unquoted = name;
  // For matching the built-in command only: "exec:'produce' '100'" is read as "exec:produce 100".
  // A real command is passed on with its quotes, which the shell needs.
  if (name.starts_with("exec:")) std::erase(unquoted, '\'');
  // The order counts: "exec:produce " has to be tested before the general "exec:" branch, which
  // would run it as a command.
  if (name == "echo:") {
    open_echo(std::move(s));
  } else if (name.starts_with("source:")) {
    open_source(std::string_view(unquoted).substr(7), std::move(s));
  } else if (unquoted.starts_with("exec:produce ")) {
    open_source(std::string_view(unquoted).substr(13), std::move(s));
  } else if (name.starts_with("chunks:")) {
    open_chunks(std::string_view(name).substr(7), std::move(s));
  } else if (name.starts_with("sink:")) {
    open_sink(std::string_view(name).substr(5), std::move(s));
  } else if (name == "sync:" && options_.sync) {
    open_sync(std::move(s));
  } else if (name.starts_with("tcp:")) {
    open_tcp(name, std::move(s));
  } else if (name.starts_with("reverse:")) {
    open_reverse(name, std::move(s));
  } else if (name.starts_with("shell:") || name.starts_with("shell,") || name.starts_with("exec:")) {
    open_shell(name, std::move(s));
  } else {
    refuse(s);
  }
}

FakeAdbDevice::LinkServices::Accepted FakeAdbDevice::LinkServices::accept(DeviceStream s) {
  // Ids come from one counter shared with the streams the device opens, so the two kinds do not
  // collide in `streams_`.
  const std::uint32_t mine = next_id_++;
  // The OKAY is queued before the stream can produce output, and the writer keeps the order, so
  // the host learns the id before any data. With delayed acknowledgement it also carries the
  // window the host may fill.
  writer_.send({kOkay, mine, s.host_id, delayed_ ? le32(options_.window) : std::string()});
  return {mine, streams_.emplace(mine, std::move(s)).first};
}

void FakeAdbDevice::LinkServices::open_echo(DeviceStream s) {
  s.kind = DeviceStream::Kind::echo;
  const auto [id, it] = accept(std::move(s));
  send_ready(id, it);
}

void FakeAdbDevice::LinkServices::open_source(std::string_view count, DeviceStream s) {
  const auto n = number(count);
  // A missing or malformed count is refused. A count of 0 is accepted, and the stream is closed
  // right after its OKAY.
  if (!n) return refuse(s);
  s.kind = DeviceStream::Kind::source;
  s.source_left = *n;
  s.close_when_sent = true;
  // Sources start sending right after their OKAY.
  const auto [id, it] = accept(std::move(s));
  send_ready(id, it);
}

void FakeAdbDevice::LinkServices::open_chunks(std::string_view spec, DeviceStream s) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return refuse(s);
  const auto k = number(spec.substr(0, colon));
  const auto n = number(spec.substr(colon + 1));
  if (!k || !n) return refuse(s);
  s.kind = DeviceStream::Kind::chunks;
  // "chunks:3:10" queues three packets of 10 bytes, cut from the pattern at offsets 0, 10 and 20.
  // Each piece stays one WRTE, so a test controls the packet boundaries.
  for (std::uint64_t i = 0; i < *k; ++i) s.output.push_back(pattern(i * *n, *n));
  s.close_when_sent = true;
  const auto [id, it] = accept(std::move(s));
  send_ready(id, it);
}

// Reads `count` bytes and answers with how many came and their sum. The total is checked when data
// arrives, so even a count of 0 gets its answer only after a first packet.
void FakeAdbDevice::LinkServices::open_sink(std::string_view count, DeviceStream s) {
  const auto n = number(count);
  if (!n) return refuse(s);
  s.kind = DeviceStream::Kind::sink;
  s.sink_expected = *n;
  const auto [id, it] = accept(std::move(s));
  send_ready(id, it);
}

void FakeAdbDevice::LinkServices::open_sync(DeviceStream s) {
  s.kind = DeviceStream::Kind::sync;
  const auto accepted = accept(std::move(s));
  const std::uint32_t id = accepted.id;
  // Both callbacks take `lock_`, which is held here, so on another thread they wait until the
  // stream is set up completely.
  auto service = std::make_shared<FakeSyncService>(
      options_.sync, banner_features(options_.banner),
      [this, id](std::string data) { return deliver_sync(id, std::move(data)); }, [this, id] { sync_finished(id); });
  accepted.stream->second.sync = service;
  syncs_.push_back(std::move(service));
}

void FakeAdbDevice::LinkServices::open_tcp(const std::string& name, DeviceStream s) {
  const auto port = fake_adb::spec_port(name);
  // Connects before the OKAY, so that a port nobody listens on can still be answered by refusing
  // the stream.
  const int fd = port ? fake_adb::connect_loopback(*port) : -1;
  if (fd < 0) return refuse(s);
  s.kind = DeviceStream::Kind::tcp;
  const auto [id, it] = accept(std::move(s));
  start_tcp(id, it->second, fd);
}

void FakeAdbDevice::LinkServices::open_reverse(const std::string& name, DeviceStream s) {
  s.kind = DeviceStream::Kind::source;
  // With no reply the stream is opened and stays open without a word, which is how a silent device
  // looks to the host. The source kind serves merely as a carrier for queued output.
  if (auto reply = reverse_reply(name)) {
    s.output.push_back(std::move(*reply));
    s.close_when_sent = true;
  }
  const auto [id, it] = accept(std::move(s));
  send_ready(id, it);
}

void FakeAdbDevice::LinkServices::open_shell(const std::string& name, DeviceStream s) {
  // "shell,ARG,ARG:COMMAND": v2, pty or raw, and TERM=… from adb's own
  // client; exec gives standard output only.
  const bool exec = name.starts_with("exec:");
  const auto colon = name.find(':');
  // From "shell,v2,pty:ls" this is ",v2,pty"; the comma added below lets each argument be searched
  // for with a comma on both sides, so a longer word that contains "pty" does not match.
  std::string args = exec ? std::string() : name.substr(5, colon - 5);
  args.push_back(',');
  const bool v2 = args.find(",v2,") != std::string::npos;
  const bool pty = args.find(",pty,") != std::string::npos;
  const std::string command = name.substr(colon + 1);
  // The prelude goes only before a real command. Put before an empty one it would turn an
  // interactive shell into a command that ends.
  std::shared_ptr<ShellProc> shell = spawn_shell(command.empty() ? command : options_.shell_prelude + command, v2, pty,
                                                 exec, options_.shell_environment);
  if (!shell) return refuse(s);
  s.kind = DeviceStream::Kind::shell;
  s.shell = shell;
  // The stream gets its id before the threads start, because the output thread looks it up by that
  // id.
  const std::uint32_t id = accept(std::move(s)).id;
  shells_.push_back(shell);
  shell->stdin_thread = std::thread([shell] { shell->run_stdin(); });
  // The thread shares ownership of the process, which may outlast its stream. `this` stays valid
  // because finish() joins the thread before the services go.
  shell->output_thread = std::thread([this, id, shell] { run_output(id, shell); });
}

void FakeAdbDevice::LinkServices::write(Packet& p) {
  const std::uint32_t id = p.arg1;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // The host may still be writing to a stream that has just ended; the CLSE makes it drop its
    // end.
    writer_.send({kClse, 0, p.arg0, {}});
    return;
  }
  auto& s = it->second;
  const auto length = static_cast<std::uint32_t>(p.data.size());
  // For TCP the acknowledgement waits for the socket, so a slow receiver behind it slows the host
  // down. Other kinds acknowledge at once, before the data is handled.
  if (s.kind == DeviceStream::Kind::tcp) {
    // Acknowledged once written to the socket.
    if (s.tcp) s.tcp->feed(std::move(p.data));
    return;
  }
  // With delayed acknowledgement the OKAY gives back as much window as the packet used.
  writer_.send({kOkay, id, s.host_id, delayed_ ? le32(length) : std::string()});
  if (s.kind == DeviceStream::Kind::echo) {
    s.output.push_back(std::move(p.data));
  } else if (s.kind == DeviceStream::Kind::sink) {
    s.received += length;
    s.sum += byte_sum(p.data);
    if (s.received >= s.sink_expected) {
      // For "sink:3" and the data "abc" the answer is "3 294". Bytes beyond the expected number in
      // the last packet are counted too.
      s.output.push_back(std::to_string(s.received) + " " + std::to_string(s.sum));
      s.close_when_sent = true;
    }
  } else if (s.kind == DeviceStream::Kind::shell) {
    to_shell(*s.shell, std::move(p.data));
  } else if (s.kind == DeviceStream::Kind::sync) {
    s.sync->feed(std::move(p.data));
  }
  send_ready(id, it);
}

void FakeAdbDevice::LinkServices::okay(const Packet& p) {
  const std::uint32_t id = p.arg1;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  // Window is returned as a 4-byte count in the OKAY's data, and several returns may add up before
  // it is used.
  if (delayed_ && p.data.size() == 4) s.credit += read_le32(p.data.data());
  if (s.opened_by_device && s.pending_fd >= 0) {
    // The host took a stream this device opened.
    s.host_id = p.arg0;
    // The exchange leaves -1 behind, so that end_stream() does not also close the socket now
    // handed to the TCP stream.
    start_tcp(id, s, std::exchange(s.pending_fd, -1));
    return;
  }
  s.awaiting_okay = false;
  send_ready(id, it);
  // Wakes the shell, sync and TCP threads that wait for their output to move on.
  progress_.notify_all();
}

// Sends as much as the host's acknowledgements allow. True means that CLSE was queued and the
// caller has to end the stream. Called with `lock_` held.
bool FakeAdbDevice::LinkServices::pump(std::uint32_t id, DeviceStream& s) {
  for (;;) {
    // Generated data is made one chunk at a time when the queue is empty, so a source of many
    // gigabytes takes little memory, and with a closed window it stops after one chunk.
    if (s.output.empty() && s.source_left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.source_left, chunk_limit_));
      s.output.push_back(pattern(s.source_offset, n));
      s.source_offset += n;
      s.source_left -= n;
    }
    if (s.output.empty()) break;
    // Taken now because the string is moved into the packet before the credit is reduced.
    const auto size = static_cast<std::int64_t>(s.output.front().size());
    // A chunk is not split to fit the window: with 100 bytes of credit, a chunk of 4096 waits
    // until enough has come back.
    if (delayed_ ? s.credit < size : s.awaiting_okay) break;
    writer_.send({kWrte, id, s.host_id, std::move(s.output.front())});
    s.output.pop_front();
    if (delayed_)
      s.credit -= size;
    else
      s.awaiting_okay = true;
  }
  // CLSE follows the last WRTE directly, without waiting for its OKAY.
  if (s.close_when_sent && s.output.empty() && s.source_left == 0) {
    writer_.send({kClse, id, s.host_id, {}});
    return true;
  }
  return false;
}

void FakeAdbDevice::LinkServices::end_stream(Streams::iterator it) {
  // Only kills, without joining: the shell's output thread may need `lock_`, which the caller
  // holds. The threads are joined later by run() or finish().
  if (it->second.shell) it->second.shell->kill_group();
  if (it->second.sync) it->second.sync->close();
  if (it->second.tcp) it->second.tcp->close();
  if (it->second.pending_fd >= 0) ::close(it->second.pending_fd);
  streams_.erase(it);
  // Lets a thread waiting on this stream find it gone and give up.
  progress_.notify_all();
}

// Queues data from a sync or TCP thread and blocks it while more than two chunks wait, so a fast
// producer cannot fill the memory. False tells it to stop, because the stream or the link has
// ended.
bool FakeAdbDevice::LinkServices::deliver_sync(std::uint32_t id, std::string data) {
  std::unique_lock lk(lock_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  // Cut to the payload limit: 10000 bytes at a limit of 4096 become 4096, 4096 and 1808.
  for (std::size_t at = 0; at < data.size(); at += chunk_limit_)
    it->second.output.push_back(data.substr(at, chunk_limit_));
  if (pump(id, it->second)) {
    end_stream(it);
    return false;
  }
  progress_.wait(lk, [&] {
    // Looked up anew at each wake-up: the link's thread may have erased the stream during the
    // wait, which makes the old iterator invalid.
    auto at = streams_.find(id);
    return link_done_ || at == streams_.end() || at->second.output.size() <= 2;
  });
  return !link_done_ && streams_.contains(id);
}

void FakeAdbDevice::LinkServices::sync_finished(std::uint32_t id) {
  std::lock_guard lk(lock_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Only marks the end. Chunks still queued go out first, as the host acknowledges them, and then
  // the CLSE.
  it->second.close_when_sent = true;
  send_ready(id, it);
}

// Takes over a connected socket for a stream the host has accepted or opened. Called with `lock_`
// held.
void FakeAdbDevice::LinkServices::start_tcp(std::uint32_t id, DeviceStream& s, int fd) {
  auto stream = std::make_shared<fake_adb::TcpStream>(
      fd, std::min<std::size_t>(chunk_limit_, 65536),
      [this, id](std::string data) { return deliver_sync(id, std::move(data)); }, [this, id] { sync_finished(id); },
      [this, id](std::size_t n) {
        // Runs when `n` bytes have reached the socket and sends the OKAY that write() left out.
        // The stream is looked up by id, as it may have ended in the meantime.
        std::lock_guard lk(lock_);
        auto at = streams_.find(id);
        if (at == streams_.end()) return;
        writer_.send({kOkay, id, at->second.host_id, delayed_ ? le32(static_cast<std::uint32_t>(n)) : std::string()});
      });
  s.tcp = stream;
  tcps_.push_back(std::move(stream));
}

// Copies a command's output into the stream, one chunk at a time as the
// host acknowledges, then the exit status (v2) and CLSE.
void FakeAdbDevice::LinkServices::run_output(std::uint32_t id, const std::shared_ptr<ShellProc>& proc) {
  // Marks the process finished on whichever path leaves this function, so that run() can pick it
  // up and join the threads.
  struct Finished {
    ShellProc& proc;
    ~Finished() { proc.finished = true; }
  } finished{*proc};
  // A v2 packet puts 5 bytes of header before the data, so at a limit of 4096 one read takes 4091
  // and the framed result still fits one WRTE.
  const std::size_t room = std::min<std::size_t>(chunk_limit_ - (proc->v2 ? 5 : 0), 65536);
  std::vector<char> buffer(room);
  std::vector<int> fds = {proc->out};
  if (proc->err >= 0) fds.push_back(proc->err);
  std::vector<bool> open(fds.size(), true);
  const auto deliver = [&](std::string data) {
    std::unique_lock lk(lock_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    it->second.output.push_back(std::move(data));
    if (pump(id, it->second)) {
      end_stream(it);
      return false;
    }
    // Stricter than deliver_sync(): it waits until the chunk has gone out and, without delayed
    // acknowledgement, until the host has confirmed it. The command is thus held back by its pipe
    // when the host is slow.
    progress_.wait(lk, [&] {
      auto at = streams_.find(id);
      return link_done_ || at == streams_.end() || (at->second.output.empty() && !at->second.awaiting_okay);
    });
    return !link_done_ && streams_.contains(id);
  };
  bool alive = true;
  while (alive && std::count(open.begin(), open.end(), true) > 0) {
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) polls.push_back({fds[i], POLLIN, 0});
    // Waits at most 200 ms, so that `stop` is noticed even when the command writes nothing.
    if (::poll(polls.data(), polls.size(), 200) < 0 && errno != EINTR) break;
    {
      std::lock_guard lk(proc->mutex);
      if (proc->stop) return;
    }
    for (auto& p : polls) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const std::size_t index = p.fd == fds[0] ? 0 : 1;
      const auto n = ::read(p.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // A pipe reports its end with 0, while a PTY master fails with EIO once the command side is
      // closed; both count as the end of this output.
      if (n <= 0) {
        open[index] = false;
        continue;
      }
      device_.count_output(static_cast<std::size_t>(n));
      std::string data(buffer.data(), static_cast<std::size_t>(n));
      // In v2, id 1 is standard output and id 2 standard error.
      if (proc->v2) data = frame(index == 0 ? 1 : 2, data);
      if (!deliver(std::move(data))) {
        alive = false;
        break;
      }
    }
  }
  // Reached with the output at its end or the stream gone. The command is reaped in both cases,
  // but only the first has a host left to tell.
  const int status = proc->reap();
  if (!alive) return;
  std::lock_guard lk(lock_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (proc->v2) {
    // As shells do it, death by a signal becomes 128 plus its number: 9 gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Queued after all the output, so the host has everything the command wrote when it reads the
    // exit status.
    it->second.output.push_back(frame(3, std::string(1, static_cast<char>(code))));
  }
  it->second.close_when_sent = true;
  send_ready(id, it);
}

// What the host sent to a shell: raw stdin, or v2 packets.
void FakeAdbDevice::LinkServices::to_shell(ShellProc& proc, std::string data) {
  if (!proc.v2) {
    device_.shell_event("stdin " + std::to_string(data.size()));
    proc.feed(std::move(data));
    return;
  }
  // Packet boundaries of adb and of the v2 shell do not line up. An 8-byte v2 packet that comes as
  // 6 and 2 bytes stays here after the first WRTE and is taken after the second; one WRTE may also
  // hold several.
  proc.inbound += data;
  while (proc.inbound.size() >= 5) {
    const auto length = read_le32(proc.inbound.data() + 1);
    if (proc.inbound.size() < 5 + length) break;
    const auto id = static_cast<unsigned char>(proc.inbound[0]);
    std::string body = proc.inbound.substr(5, length);
    proc.inbound.erase(0, 5 + length);
    // Id 0 is data for standard input, 4 closes it and 5 is a new window size. Packets with other
    // ids are taken out of the buffer and ignored.
    if (id == 0) {
      device_.shell_event("stdin " + std::to_string(body.size()));
      proc.feed(std::move(body));
    } else if (id == 4) {
      device_.shell_event("close-stdin");
      proc.feed(std::nullopt);
    } else if (id == 5) {
      {
        std::lock_guard names(device_.mutex_);
        // Kept as received, before the trailing NUL is removed, so that a test can check the exact
        // bytes.
        device_.window_payloads_.push_back(body);
      }
      if (!body.empty() && body.back() == '\0') body.pop_back();
      device_.shell_event("window " + body);
      unsigned rows = 0, cols = 0;
      // "24x80,0x0" gives 24 rows and 80 columns; the rest is not read. Without a PTY the event is
      // logged but there is no terminal to resize.
      if (std::sscanf(body.c_str(), "%ux%u", &rows, &cols) == 2 && proc.pty) {
        winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        ::ioctl(proc.in, TIOCSWINSZ, &ws);
      }
    }
  }
}

// Rebuilds the list that reverse_entries() returns. The test reads it under `mutex_` alone and so
// does not touch this link's own map.
void FakeAdbDevice::LinkServices::publish_reverses() {
  std::lock_guard names(device_.mutex_);
  device_.reverses_.clear();
  for (const auto& [device, entry] : reverses_) device_.reverses_.push_back(device + " " + entry.host);
}

// Called on a listener's accept thread for a new connection, whose socket it takes over. No data
// is read from it until the host's OKAY; if a CLSE comes instead, end_stream() closes it.
void FakeAdbDevice::LinkServices::open_toward_host(int fd, const std::string& host) {
  std::lock_guard lk(lock_);
  if (link_done_) {
    ::close(fd);
    return;
  }
  const std::uint32_t mine = next_id_++;
  DeviceStream s;
  s.kind = DeviceStream::Kind::tcp;
  s.opened_by_device = true;
  s.pending_fd = fd;
  streams_.emplace(mine, std::move(s));
  // The host's id is still unknown, so only the device's is sent. The second argument offers the
  // window with delayed acknowledgement and is 0 without it.
  writer_.send({kOpen, mine, delayed_ ? options_.window : 0, host + std::string(1, '\0')});
}

namespace {

std::string status_reply(std::string_view status, std::string_view text) {
  char length[5];
  // Four hex digits before the text, as in the replies of an adb server: status_reply("OKAY",
  // "ab") is "OKAY0002ab".
  std::snprintf(length, sizeof length, "%04zx", text.size());
  return std::string(status) + length + std::string(text);
}

}  // namespace

// The reply of a reverse service; none to stay silent.
std::optional<std::string> FakeAdbDevice::LinkServices::reverse_reply(const std::string& name) {
  const std::string request = name.substr(8);
  bool silent = false, silent_install = false;
  {
    std::lock_guard names(device_.mutex_);
    silent = device_.silent_removal_;
    silent_install = device_.silent_install_;
  }
  if (request == "list-forward") {
    if (silent) return std::nullopt;
    std::string list;
    for (const auto& [device, entry] : reverses_) list += "fake " + device + " " + entry.host + "\n";
    return status_reply("OKAY", list);
  }
  if (request.starts_with("killforward:")) {
    if (silent) return std::nullopt;
    auto it = reverses_.find(request.substr(12));
    if (it == reverses_.end()) return status_reply("FAIL", "listener '" + request.substr(12) + "' not found");
    // The port is freed before the OKAY, so the host can install the same entry again at once. The
    // listener itself is only set aside, because its accept thread may be waiting for the lock
    // held here.
    it->second.listener->close_port();
    retired_.push_back(std::move(it->second.listener));
    reverses_.erase(it);
    publish_reverses();
    // A removal or an install is confirmed by the bare word, without the length and text that a
    // listing has.
    return std::string("OKAY");
  }
  if (!request.starts_with("forward:")) return status_reply("FAIL", "unknown reverse request");
  if (silent_install) return std::nullopt;
  std::string rest = request.substr(8);
  // "norebind:tcp:5000;tcp:6000" asks for port 5000 on the device to lead to port 6000 at the
  // host, and fails if the device port already has an entry.
  const bool norebind = rest.starts_with("norebind:");
  if (norebind) rest = rest.substr(9);
  const auto semicolon = rest.find(';');
  if (semicolon == std::string::npos) return status_reply("FAIL", "malformed forward spec");
  const std::string device = rest.substr(0, semicolon), host = rest.substr(semicolon + 1);
  {
    std::lock_guard names(device_.mutex_);
    // A refusal is used up by each well-formed install request, before its port is looked at.
    if (device_.refusals_ > 0) {
      --device_.refusals_;
      return status_reply("FAIL", device_.refusal_text_);
    }
  }
  auto port = fake_adb::spec_port(device);
  if (!port) return status_reply("FAIL", "cannot bind listener: bad spec");
  if (auto it = reverses_.find(device); it != reverses_.end()) {
    if (norebind) return status_reply("FAIL", "cannot rebind existing socket");
    it->second.host = host;
    publish_reverses();
    return std::string("OKAY");
  }
  const int fd = fake_adb::listen_loopback(*port);
  if (fd < 0) return status_reply("FAIL", std::string("cannot bind listener: ") + std::strerror(errno));
  reverses_[device] = Reverse{
      host, std::make_unique<fake_adb::ReverseListener>(fd, [this, host](int conn) { open_toward_host(conn, host); })};
  publish_reverses();
  return std::string("OKAY");
}

// Ends what the link still has running, in an order that keeps the joins from blocking.
// `link_done_` is set and the waiting threads are woken first; only then are the shells joined and
// the services closed. The listeners go last, and one that accepts a connection meanwhile finds
// `link_done_` set and closes it.
void FakeAdbDevice::LinkServices::finish() {
  {
    std::lock_guard lk(lock_);
    link_done_ = true;
    for (auto& [id, s] : streams_)
      if (s.shell) s.shell->kill_group();
    streams_.clear();
  }
  progress_.notify_all();
  // Outside `lock_`, which the shells' and sync services' threads take.
  for (auto& shell : shells_) shell->halt();
  shells_.clear();
  for (auto& service : syncs_) service->close();
  syncs_.clear();
  for (auto& stream : tcps_) stream->close();
  tcps_.clear();
  reverses_.clear();
  retired_.clear();
  // With the map now empty, this clears the list the test sees.
  publish_reverses();
}

}  // namespace tarno::testing
