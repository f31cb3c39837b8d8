#!/usr/bin/env bash
# Starts one MariaDB for a test program: data, socket and certificates in a temporary folder,
# a free port on 127.0.0.1, the test users from an init file. Prints "key=value" lines and then
# "ready"; stops the server by its process id and removes the folder once standard input
# closes (the test program has finished or died) or on a signal.
#
# Users: tanvo_native (password native-pw), tanvo_empty (no password), tanvo_tls (password
# tls-pw, REQUIRE SSL), all with every right on the database tanvo_test.
set -uo pipefail

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
dir=$(mktemp -d "$base/tanvo-mariadb.XXXXXX") || exit 1
server_pid=

cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

fail() {
    echo "peer.sh: $*" >&2
    [ -f "$dir/error.log" ] && tail -n 20 "$dir/error.log" >&2
    exit 1
}

as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(--user=root)
# Small and without forced flushes: the data is thrown away afterwards.
innodb=(--innodb-log-file-size=4M --innodb-buffer-pool-size=16M --innodb-flush-method=nosync
    --innodb-doublewrite=0 --innodb-flush-log-at-trx-commit=0)

cat > "$dir/req.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = tanvo
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[server]
basicConstraints = critical, CA:FALSE
subjectAltName = IP:127.0.0.1, DNS:localhost
CNF
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2)
openssl req -x509 -config "$dir/req.cnf" -extensions ca "${ec[@]}" -subj "/CN=Tanvo test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" > "$dir/openssl.log" 2>&1 || fail "CA certificate"
openssl req -x509 -config "$dir/req.cnf" -extensions server "${ec[@]}" -subj "/CN=localhost" \
    -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -keyout "$dir/server.key" -out "$dir/server.pem" \
    >> "$dir/openssl.log" 2>&1 || fail "server certificate"

cat > "$dir/init.sql" <<'SQL'
CREATE DATABASE tanvo_test;
CREATE USER 'tanvo_native'@'%' IDENTIFIED BY 'native-pw';
CREATE USER 'tanvo_empty'@'%';
CREATE USER 'tanvo_tls'@'%' IDENTIFIED BY 'tls-pw' REQUIRE SSL;
GRANT ALL ON tanvo_test.* TO 'tanvo_native'@'%', 'tanvo_empty'@'%', 'tanvo_tls'@'%';
SQL

mariadb-install-db --no-defaults --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    --datadir="$dir/data" --tmpdir="$dir" "${as_root[@]}" "${innodb[@]}" > "$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; fail "mariadb-install-db failed"; }

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The port may be taken between choosing and binding it, so a start that dies is tried again.
for attempt in 1 2 3; do
    port=$(free_port) || fail "no free port"
    : > "$dir/error.log"
    mariadbd --no-defaults "${as_root[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mysqld.pid" \
        --tmpdir="$dir" --log-error="$dir/error.log" --init-file="$dir/init.sql" \
        --ssl-ca="$dir/ca.pem" --ssl-cert="$dir/server.pem" --ssl-key="$dir/server.key" \
        --max-connections=64 "${innodb[@]}" < /dev/null > /dev/null 2>&1 &
    server_pid=$!
    ready=0
    for _ in $(seq 300); do
        if grep -q "ready for connections" "$dir/error.log" 2>/dev/null; then ready=1; break; fi
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ $ready -eq 1 ] && break
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
    grep -q "Address already in use" "$dir/error.log" || fail "mariadbd did not become ready within 30 s"
done
[ -n "$server_pid" ] || fail "mariadbd could not bind a port"

echo "port=$port"
echo "socket=$dir/mysqld.sock"
echo "ca=$dir/ca.pem"
echo "pid=$server_pid"
echo "ready"
cat > /dev/null
