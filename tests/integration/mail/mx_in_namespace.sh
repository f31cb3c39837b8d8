#!/bin/sh
# Runs inside `unshare --mount --net`: a private loopback, so dnsmasq may take port 53 and
# /etc/resolv.conf can name it for this namespace alone. No traffic leaves loopback.
#   mx_in_namespace.sh WORK TANVO SCRIPT
set -eu
work=$1 tanvo=$2 script=$3
ip link set lo up
printf 'nameserver 127.0.0.1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
/usr/sbin/dnsmasq --no-daemon --conf-file=/dev/null --listen-address=127.0.0.1 --port=53 --bind-interfaces \
    --no-resolv --no-hosts --user=nobody --group=nogroup --pid-file="$work/dnsmasq.pid" \
    --mx-host=a.test,backup.a.test,20 --mx-host=a.test,mail.a.test,10 --mx-host=a.test,other.a.test,10 \
    2>"$work/dnsmasq.log" &
peer=$!
trap 'kill $peer 2>/dev/null; wait $peer 2>/dev/null || true' EXIT
tries=0
until grep -q "started" "$work/dnsmasq.log" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "dnsmasq did not start" >&2; exit 1; }
    sleep 0.05
done
"$tanvo" run "$script"
