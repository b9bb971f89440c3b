# System monitor collector for Unix-like hosts. It prints raw system output
# under "@section" marker lines and leaves all interpretation to the daemon,
# so that it needs nothing beyond a stock POSIX shell and its tools.
# Requests arrive one per line on standard input: "B" and any of D P H A I N.
LC_ALL=C
export LC_ALL
os=$(uname -s 2>/dev/null)
arch=$(uname -m 2>/dev/null)
rel=$(uname -r 2>/dev/null)
hz=$(getconf CLK_TCK 2>/dev/null)
page=$(getconf PAGESIZE 2>/dev/null)
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null)
case "$os" in
  Linux)
    if [ -z "$cores" ]; then
      cores=$(grep -c '^cpu[0-9]' /proc/stat 2>/dev/null)
    fi
    if [ -z "$page" ]; then
      page=$(awk '/^KernelPageSize:/ { print $2 * 1024; exit }' /proc/self/smaps 2>/dev/null)
    fi
    ;;
  Darwin|FreeBSD|OpenBSD|NetBSD)
    [ -n "$cores" ] || cores=$(sysctl -n hw.ncpu 2>/dev/null)
    [ -n "$page" ] || page=$(sysctl -n hw.pagesize 2>/dev/null)
    ;;
esac

# dash has no timed read; such a collector serves one request.
timed=1
(read -t 1 probe < /dev/null) 2>/dev/null
if [ $? -gt 1 ]; then
  timed=0
  echo "@oneshot"
fi
echo "@ready"

linux_disks() {
  df -Pk / 2>/dev/null | awk 'NR > 1'
  extra=0
  while read -r dev mnt fstype rest; do
    case "$fstype" in
      ext2|ext3|ext4|xfs|btrfs|f2fs|vfat|exfat|zfs|ubifs|bcachefs|ntfs3) ;;
      *) continue ;;
    esac
    [ "$mnt" = "/" ] && continue
    case "$mnt" in *\\*) continue ;; esac
    [ "$extra" -ge 8 ] && break
    extra=$((extra + 1))
    df -Pk "$mnt" 2>/dev/null | awk 'NR > 1'
  done < /proc/mounts
}

linux_processes() {
  echo "@process"
  count=0
  for stat in /proc/[0-9]*/stat; do
    if [ "$count" -ge "$limit" ]; then
      echo "@partial"
      echo "process_limit"
      break
    fi
    if { read -r line < "$stat"; } 2>/dev/null; then
      echo "$line"
      count=$((count + 1))
    fi
  done
}

process_users() {
  echo "@process_user"
  ps -e -o pid= -o user= 2>/dev/null | awk -v limit="$limit" 'NR <= limit { print $1, substr($2, 1, 64) }'
}

bsd_processes() {
  echo "@ps_v2"
  if out=$(ps -A -o pid= -o lstart= -o time= -o rss= -o comm= 2>/dev/null); then
    :
  else
    echo "@ps"
    out=$(ps -A -o pid= -o time= -o rss= -o comm= 2>/dev/null)
  fi
  printf '%s\n' "$out" | awk -v limit="$limit" '
    NF == 0 { next }
    { n++; if (n > limit) { print "@partial"; print "process_limit"; exit } print substr($0, 1, 220) }'
}

serve() {
  echo "@os"; echo "$os"
  echo "@arch"; echo "$arch"
  echo "@release"; echo "$rel"
  echo "@hz"; echo "$hz"
  echo "@page"; echo "$page"
  echo "@cores"; echo "$cores"
  case "$os" in
    Linux)
      echo "@collector"; echo "$$"
      echo "@collector_stat"; { read -r line < /proc/$$/stat; } 2>/dev/null && echo "$line"
      echo "@cpu"; { read -r line < /proc/stat; } 2>/dev/null && echo "$line"
      echo "@mem"
      awk '$1 == "MemTotal:" || $1 == "MemAvailable:" || $1 == "MemFree:" || $1 == "Buffers:" ||
           $1 == "Cached:" || $1 == "SReclaimable:" || $1 == "Shmem:" || $1 == "SwapTotal:" ||
           $1 == "SwapFree:" { print $1, $2, "kB" }' /proc/meminfo 2>/dev/null
      echo "@uptime"; cat /proc/uptime 2>/dev/null
      echo "@load"; cat /proc/loadavg 2>/dev/null
      echo "@net"; cat /proc/net/dev 2>/dev/null
      case "$req" in
        *I*)
          echo "@disk_io"
          n=0
          while read -r major minor name rest; do
            case "$name" in loop*|ram*) continue ;; esac
            [ -e "/sys/dev/block/$major:$minor/partition" ] && continue
            [ "$n" -ge 64 ] && break
            n=$((n + 1))
            echo "$major $minor $name $rest"
          done < /proc/diskstats
          ;;
      esac
      case "$req" in *P*) linux_processes ;; esac
      case "$req" in *P*A*) process_users ;; esac
      case "$req" in
        *H*)
          echo "@hardware"
          if [ -r /proc/device-tree/model ]; then
            tr '\000' ' ' < /proc/device-tree/model; echo
          elif [ -r /sys/class/dmi/id/product_name ]; then
            head -n 1 /sys/class/dmi/id/product_name
          fi
          echo "@scope"
          head -n 1 /proc/1/cgroup 2>/dev/null
          if [ -e /.dockerenv ] || [ -e /run/.containerenv ]; then echo "container"; fi
          echo "@cgroup"
          for f in memory.current memory.max cpu.max; do
            if [ -r "/sys/fs/cgroup/$f" ]; then
              echo "$f $(head -n 1 "/sys/fs/cgroup/$f")"
            fi
          done
          ;;
      esac
      ;;
    Darwin|FreeBSD|OpenBSD|NetBSD)
      if [ "$os" = "Darwin" ]; then
        case "$req" in
          *N*) ;;
          *) echo "@cpu_percent"; iostat -d -C -n 0 -c 2 -w 1 2>/dev/null ;;
        esac
        echo "@darwin_mem"; vm_stat 2>/dev/null
        echo "@memory_total"; sysctl -n hw.memsize 2>/dev/null
        echo "@darwin_swap"; sysctl -n vm.swapusage 2>/dev/null
      else
        echo "@bsd_cpu"; sysctl -n kern.cp_time 2>/dev/null
        echo "@memory_total"; sysctl -n hw.physmem64 2>/dev/null || sysctl -n hw.physmem 2>/dev/null
        echo "@bsd_mem"
        if [ "$os" = "FreeBSD" ]; then
          sysctl -n vm.stats.vm.v_free_count vm.stats.vm.v_inactive_count vm.stats.vm.v_cache_count 2>/dev/null
        else
          vmstat -s 2>/dev/null | awk '/pages free$/ { print $1; exit }'
        fi
      fi
      echo "@boot"; sysctl -n kern.boottime 2>/dev/null
      echo "@epoch"; date +%s
      echo "@load"; sysctl -n vm.loadavg 2>/dev/null
      echo "@darwin_net"; netstat -ibn 2>/dev/null
      case "$req" in *P*) bsd_processes ;; esac
      case "$req" in *P*A*) process_users ;; esac
      case "$req" in
        *I*)
          if [ "$os" = "Darwin" ]; then
            echo "@disk_io_bytes"
            ioreg -c IOBlockStorageDriver -r -w 0 2>/dev/null | awk '
              /"BSD Name"/ { gsub(/[" ]/, "", $0); split($0, a, "="); name = a[2] }
              /"Statistics"/ {
                r = $0; sub(/.*"Bytes \(Read\)"=/, "", r); sub(/[,}].*/, "", r)
                w = $0; sub(/.*"Bytes \(Write\)"=/, "", w); sub(/[,}].*/, "", w)
                if (name != "") print name, r, w
                name = ""
              }'
          elif [ "$os" = "FreeBSD" ]; then
            echo "@disk_io_bytes"
            iostat -Ix 2>/dev/null | awk 'NF >= 5 && $1 != "device" && $2 ~ /^[0-9.]+$/ {
              printf "%s %.0f %.0f\n", $1, $4 * 1024, $5 * 1024 }'
          fi
          ;;
      esac
      case "$req" in *H*) echo "@hardware"; sysctl -n hw.model 2>/dev/null ;; esac
      ;;
    *)
      echo "@partial"; echo "unsupported_system"
      ;;
  esac
  case "$req" in
    *D*)
      echo "@disk"
      if [ "$os" = "Linux" ]; then
        linux_disks
      else
        df -Pkl 2>/dev/null | head -n 33
      fi
      ;;
  esac
  echo "@end"
}

while :; do
  if [ "$timed" -eq 1 ]; then
    read -t 20 req || break
  else
    read -r req || break
  fi
  case "$req" in
    Q) break ;;
    B|B[DPHAIN]*) ;;
    *) break ;;
  esac
  limit=256
  case "$req" in *A*) limit=768 ;; esac
  serve
  [ "$timed" -eq 1 ] || break
done
