# Kills one process of a monitored host with SIGKILL, but only while its
# start time still is the one the caller saw: arguments pid and expected
# start. Exit 0 sent, 41 gone or changed, 42 refused, 43 not possible here.
LC_ALL=C
export LC_ALL
pid=$1
expected=$2
actual=
case "$(uname -s 2>/dev/null)" in
  Linux)
    # A process handle cannot come to name another process that reused the
    # pid, so python3's pidfd path goes first.
    if command -v python3 >/dev/null 2>&1; then
      python3 -I -S -c '
import errno, os, signal, sys
pid = int(sys.argv[1])
expected = sys.argv[2]
if not hasattr(os, "pidfd_open") or not hasattr(signal, "pidfd_send_signal"):
    sys.exit(43)
try:
    fd = os.pidfd_open(pid)
except ProcessLookupError:
    sys.exit(41)
except OSError as error:
    sys.exit(43 if error.errno == errno.ENOSYS else 42)
try:
    try:
        with open("/proc/%d/stat" % pid) as stat:
            line = stat.read()
    except OSError:
        sys.exit(41)
    at = line.rfind(") ")
    fields = line[at + 2:].split() if at >= 0 else []
    if len(fields) < 20 or fields[19] != expected:
        sys.exit(41)
    try:
        signal.pidfd_send_signal(fd, signal.SIGKILL)
    except ProcessLookupError:
        sys.exit(41)
    except OSError as error:
        sys.exit(43 if error.errno == errno.ENOSYS else 42)
finally:
    os.close(fd)
sys.exit(0)
' "$pid" "$expected"
      status=$?
      [ "$status" -eq 43 ] || exit "$status"
    fi
    line=$(cat "/proc/$pid/stat" 2>/dev/null) || exit 41
    [ -n "$line" ] || exit 41
    rest=${line##*) }
    set -- $rest
    [ $# -ge 20 ] || exit 41
    actual=${20}
    ;;
  Darwin|FreeBSD|OpenBSD|NetBSD)
    out=$(ps -p "$pid" -o lstart= 2>/dev/null)
    set -- $out
    [ $# -eq 5 ] && actual="$1 $2 $3 $4 $5"
    ;;
  *)
    exit 43
    ;;
esac
[ -n "$actual" ] || exit 41
[ "$actual" = "$expected" ] || exit 41
kill -KILL "$pid" 2>/dev/null || exit 42
exit 0
