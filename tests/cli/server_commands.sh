#!/bin/sh
# The server commands of the real tanvo program, up to the point where a server would start.
# Every case fails before a socket is bound, so none of them can hang on a running server.
#
#   server_commands.sh path/to/tanvo

set -u
tanvo_built=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A copy of the program with a config directory of its own, so /etc/tanvo/config never matters.
mkdir -p "$work/bin/config" "$work/other/config"
cp "$tanvo_built" "$work/bin/tanvo"
cp "$tanvo_built" "$work/other/tanvo"
: > "$work/bin/config/tanvo.ini"
tanvo="$work/bin/tanvo"

# expect NAME STATUS STREAM TEXT COMMAND...: STREAM "out" compares stdout exactly,
# "err" looks for TEXT in stderr.
expect() {
    name=$1 status=$2 stream=$3 text=$4
    shift 4
    "$@" > "$work/out" 2> "$work/err"
    got=$?
    if [ "$stream" = out ]; then
        printf '%s' "$text" > "$work/expected"
        cmp -s "$work/out" "$work/expected"
    else
        grep -qF -- "$text" "$work/err"
    fi
    matched=$?
    if [ "$got" -ne "$status" ] || [ "$matched" -ne 0 ]; then
        echo "FAIL $name: status $got (expected $status)"
        echo "--- expected $stream"; printf '%s\n' "$text"
        echo "--- stdout"; cat "$work/out"
        echo "--- stderr"; cat "$work/err"
        failures=$((failures + 1))
    fi
}

fpm_help='Usage:
tanvo fpm [--config tanvo.ini] [--addr 127.0.0.1:9000] [--unix /path/tanvo-fpm.sock] [--docroot DIR] [--max-children N] [--max-requests N] [--worker-stack-bytes N] [--multiplex on|off]

Runs the Tanvo FastCGI responder for nginx fastcgi_pass or Apache mod_proxy_fcgi. Without --config, Tanvo searches config/ next to the binary and then /etc/tanvo/config/. FastCGI DOCUMENT_ROOT overrides the configured or CLI --docroot per request when the web server supplies it.
'

printf '[web]\nfoo = 1\n' > "$work/t.ini"
expect "unknown key in the named file" 1 err 'tanvo: config line 2: unknown service option `foo`' \
    "$tanvo" serve --config "$work/t.ini"
expect "named file missing" 1 err 'tanvo: failed to read config `/nope`: No such file or directory' \
    "$tanvo" serve --config /nope
expect "fpm with a missing named file" 1 err 'tanvo: failed to read config `/nope`: ' \
    "$tanvo" fastcgi --config /nope
expect "--config without its value" 1 err 'tanvo: --config requires a value' \
    "$tanvo" serve --addr :1 --config
expect "serve has no worker options" 1 err 'tanvo: unknown serve option `--max-children`' \
    "$tanvo" serve --max-children 2
expect "serve has no help" 1 err 'tanvo: unknown serve option `--help`' \
    "$tanvo" serve --help
expect "serve option without its value" 1 err 'tanvo: --docroot requires a value' \
    "$tanvo" serve --docroot
expect "fpm help wins over a missing value" 0 out "$fpm_help" \
    "$tanvo" fpm --docroot --help
expect "fastcgi help needs no readable config" 0 out "$fpm_help" \
    "$tanvo" fastcgi --config /nope -h
expect "multiplex word" 1 err 'tanvo: --multiplex requires a boolean value' \
    "$tanvo" fpm --multiplex maybe
expect "multiplex empty word" 1 err 'tanvo: --multiplex requires a boolean value' \
    "$tanvo" fpm --multiplex ''
expect "negative request limit" 1 err 'tanvo: --max-requests requires an unsigned integer value' \
    "$tanvo" fpm --max-requests -7
expect "stack option named by its long spelling" 1 err 'tanvo: --worker-stack-bytes requires a value' \
    "$tanvo" fpm --worker-stack
expect "unknown fpm option" 1 err 'tanvo: unknown fpm option `--bogus`' \
    "$tanvo" fpm --bogus

# The search: config/ next to the program, fixed names first, then other ini files in name order.
printf '[web]\nfoo = 1\n' > "$work/bin/config/tanvo.ini"
expect "config next to the program" 1 err 'tanvo: config line 2: unknown service option `foo`' \
    "$tanvo" serve
printf '\n\n[fpm]\nbar = 1\n' > "$work/other/config/b.ini"
printf '[fpm]\nmax_children = 2\n' > "$work/other/config/c.ini"
expect "first ini file in name order" 1 err 'tanvo: config line 4: unknown fpm option `bar`' \
    "$work/other/tanvo" fpm
expect "the named file wins over the search" 1 err 'tanvo: unknown fpm option `--bogus`' \
    "$work/other/tanvo" fpm --config "$work/other/config/c.ini" --bogus

[ "$failures" -eq 0 ]
