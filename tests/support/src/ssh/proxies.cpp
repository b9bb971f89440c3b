/*
 * Starts proxies on loopback for tests to connect through: danted, tinyproxy, an ssh client acting
 * as a SOCKS proxy, and a Python script with fixed answers. Each starter writes what its program
 * needs into the given directory, if anything, and hands a command line to
 * ListeningProcess::start. PORT in that command line marks where the listening port goes. The two
 * daemons read their port from a file, so a small shell step writes it there before the daemon
 * takes over.
 */
#include "tarno/testing/proxies.hpp"

#include <fstream>

namespace tarno::testing {
namespace {

constexpr const char* kScript = R"PY(
import binascii, socket, sys, threading, time

port, mode, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()

def exact(c, n):
    out = b""
    while len(out) < n:
        part = c.recv(n - len(out))
        if not part:
            raise EOFError
        out += part
    return out

def note(data):
    with lock, open(log, "a") as f:
        f.write(binascii.hexlify(data).decode() + "\n")

def hold(c):
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass

def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def socks(c, reply, method_reply):
    seen = exact(c, 2)
    methods = exact(c, seen[1])
    seen += methods
    if method_reply is not None:
        note(seen)
        c.sendall(method_reply)
        return hold(c)
    c.sendall(bytes([5, methods[0]]))
    if methods[0] == 2:
        head = exact(c, 2)
        user = exact(c, head[1])
        plen = exact(c, 1)
        seen += head + user + plen + exact(c, plen[0])
        c.sendall(b"\x01\x00")
    req = exact(c, 4)
    if req[3] == 1:
        req += exact(c, 4)
    elif req[3] == 4:
        req += exact(c, 16)
    else:
        n = exact(c, 1)
        req += n + exact(c, n[0])
    req += exact(c, 2)
    note(seen + req)
    c.sendall(reply)
    hold(c)

def request_head(c):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += exact(c, 1)
    note(head)
    return head

def relay(c):
    head = request_head(c).decode()
    target = head.split(" ")[1]
    host, _, tport = target.rpartition(":")
    t = socket.create_connection((host.strip("[]"), int(tport)))
    t.settimeout(5)
    first = t.recv(65536)
    t.settimeout(None)
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + first)
    threading.Thread(target=pipe, args=(t, c), daemon=True).start()
    pipe(c, t)

def serve(c):
    try:
        if mode == "silent":
            return hold(c)
        if mode.startswith("socks:"):
            return socks(c, binascii.unhexlify(mode[6:]), None)
        if mode.startswith("socks-method:"):
            return socks(c, b"", binascii.unhexlify(mode[13:]))
        if mode == "http-relay":
            return relay(c)
        request_head(c)
        if mode == "http-endless":
            for i in range(2000):
                c.sendall(b"X-Filler-%04d: aaaaaaaa\r\n" % i)
            return hold(c)
        if mode.startswith("http:"):
            c.sendall(b"".join(h.encode() + b"\r\n\r\n" for h in mode[5:].split("|")))
            return hold(c)
    except (EOFError, OSError):
        pass
    finally:
        try:
            c.close()
        except OSError:
            pass

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(64)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The flush matters: a full disk may show up only when the buffer is written out. A file that
// could not be opened also yields false, since the stream is already in a failed state.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

// Runs a SOCKS5 server that accepts connect requests from loopback to loopback only. With username
// set it demands a user name and password, and otherwise it offers no authentication.
std::expected<Proxy, std::string> start_danted(const std::filesystem::path& dir, bool username) {
  if (!std::filesystem::exists("/usr/sbin/danted")) return std::unexpected(std::string("danted is not installed"));
  // The port is known only once the process is started, so the shell fills
  // it into the configuration first.
  const std::string config = "logoutput: " + (dir / "danted.log").string() +
                             "\n"
                             "internal: 127.0.0.1 port = @LISTEN@\n"
                             "external: 127.0.0.1\n"
                             "socksmethod: " +
                             std::string(username ? "username" : "none") +
                             "\n"
                             "clientmethod: none\n"
                             "user.privileged: root\n"
                             "user.unprivileged: nobody\n"
                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  // This is the template, still holding @LISTEN@. The file danted reads is written from it by the
  // shell command below.
  if (!write_file(dir / "danted.conf.in", config)) return std::unexpected(std::string("cannot write danted.conf"));
  const std::string in = (dir / "danted.conf.in").string();
  const std::string conf = (dir / "danted.conf").string();
  // After the script text, sh takes the next argument as $0 and the one after as $1, so $1 is the
  // port. With port 40001 sed writes "port = 40001". exec then replaces the shell, so the process
  // that was started is danted itself and a signal reaches it directly. The paths stand in single
  // quotes, so dir must not contain one.
  return ListeningProcess::start({"sh", "-c",
                                  "sed \"s/@LISTEN@/$1/\" '" + in + "' > '" + conf + "' && exec danted -f '" + conf +
                                      "' -p '" + (dir / "danted.pid").string() + "'",
                                  "sh", "PORT"});
}

// Runs an HTTP proxy that requires the given login and allows CONNECT to connect_port alone, so a
// tunnel to another port is refused. The user and password go into the configuration as bare words
// and must not contain spaces.
std::expected<Proxy, std::string> start_tinyproxy(const std::filesystem::path& dir, const std::string& user,
                                                  const std::string& password, std::uint16_t connect_port) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) return std::unexpected(std::string("tinyproxy is not installed"));
  const std::string config =
      "Port @LISTEN@\n"
      "Listen 127.0.0.1\n"
      "Timeout 600\n"
      "User root\n"
      "Group root\n"
      "MaxClients 50\n"
      "Allow 127.0.0.1\n"
      "LogLevel Info\n"
      "LogFile \"" +
      (dir / "tinyproxy.log").string() + "\"\nBasicAuth " + user + " " + password + "\nConnectPort " +
      std::to_string(connect_port) + "\n";
  if (!write_file(dir / "tinyproxy.conf.in", config))
    return std::unexpected(std::string("cannot write tinyproxy.conf"));
  const std::string in = (dir / "tinyproxy.conf.in").string();
  const std::string conf = (dir / "tinyproxy.conf").string();
  // The port reaches the file the same way as for danted. The -d flag keeps tinyproxy in the
  // foreground, so it stays the process that was started.
  return ListeningProcess::start(
      {"sh", "-c", "sed \"s/@LISTEN@/$1/\" '" + in + "' > '" + conf + "' && exec tinyproxy -d -c '" + conf + "'", "sh",
       "PORT"});
}

// Uses ssh -D as the SOCKS server, so targets are reached from the SSH server's side. BatchMode
// makes a login problem fail instead of waiting at a prompt, and ExitOnForwardFailure ends ssh if
// the local port cannot be bound. The null configuration and known hosts files, together with
// IdentitiesOnly, keep the user's own ssh settings and agent keys out of the test.
std::expected<Proxy, std::string> start_ssh_socks(std::uint16_t ssh_port, const std::filesystem::path& key) {
  return ListeningProcess::start({"ssh",
                                  "-N",
                                  "-D",
                                  "127.0.0.1:PORT",
                                  "-p",
                                  std::to_string(ssh_port),
                                  "-i",
                                  key.string(),
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "ExitOnForwardFailure=yes",
                                  "-F",
                                  "/dev/null",
                                  "root@127.0.0.1"});
}

// Runs the script above in the given mode. Its request log is proxy.log in dir, opened for
// appending, so a second proxy in the same directory adds to the first one's lines.
std::expected<Proxy, std::string> start_scripted_proxy(const std::filesystem::path& dir, const std::string& mode) {
  if (!write_file(dir / "proxy.py", kScript)) return std::unexpected(std::string("cannot write proxy.py"));
  // The order must match the script's sys.argv: port, mode, log. In http-relay mode the script
  // waits up to five seconds for the target's first bytes and sends them together with the 200
  // reply, so the target has to speak first, as an SSH server does.
  return ListeningProcess::start({"python3", (dir / "proxy.py").string(), "PORT", mode, (dir / "proxy.log").string()});
}

}  // namespace tarno::testing
