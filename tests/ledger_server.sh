#!/usr/bin/env bash
# The tests' own PostgreSQL server: start STATE makes a cluster in a new
# temporary folder (scram-sha-256 for every connection, its Unix socket in
# that folder, and TCP on 127.0.0.1 at a free port, TLS only, with a
# certificate made for it) and starts it; STATE, a folder of the build,
# then holds conninfo (the server's maintenance database over the socket,
# for libpq), tcp_conninfo (the same over TCP, sslmode=require, for the
# Windows programs), root.crt (the certificate's), other.crt (another's
# that did not sign it), pgpass (its superuser's password, for
# PGPASSFILE; $VELDCONF_TEST_PASSWORD, else a new one) and where (the
# cluster's folder). run STATE COMMAND... runs COMMAND with
# VELDCONF_TEST_LEDGER (the socket's; run-tcp: TCP's),
# VELDCONF_TEST_LEDGER_TLS (TCP's), VELDCONF_TEST_CERTS (STATE) and
# PGPASSFILE naming the server. stop STATE stops
# it and removes both. start-pair STATE does as start, and beside the
# server (the primary) starts a streaming standby of it, synchronous, made
# with pg_basebackup -R, listening on the next port; conninfo then names
# both, for a server that takes writes (target_session_attrs=read-write),
# as a plant's stations name theirs; where holds the primary's folder and
# standby the standby's. initdb refuses to run as root: as root, the
# clusters are the postgres user's.
set -euo pipefail
command=$1
state=$2

bin_dir() {
    if command -v initdb >/dev/null; then dirname "$(readlink -f "$(command -v initdb)")"; return; fi
    local newest
    newest=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -n "$newest" ] || { echo "no initdb: install postgresql (tools/deps.sh)" >&2; exit 1; }
    echo "$newest"
}
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case $command in
start|start-pair)
    bin=$(bin_dir)
    [ -f "$state/where" ] && "$0" stop "$state"
    rm -rf "$state"
    mkdir -p "$state"
    cluster=$(mktemp -d /tmp/veldconf-ledger.XXXXXX)
    chmod 755 "$cluster"
    password=${VELDCONF_TEST_PASSWORD:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}
    printf '%s\n' "$password" >"$cluster/password"
    [ "$(id -u)" -eq 0 ] && chown -R postgres: "$cluster"
    echo "$cluster" >"$state/where"
    as_owner "$bin/initdb" -D "$cluster/data" -A scram-sha-256 -U postgres --pwfile="$cluster/password" \
        -E UTF8 --no-sync >"$cluster/initdb.log"
    tcp_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$cluster/server.key" -out "$cluster/server.crt" 2>/dev/null
    [ "$(id -u)" -eq 0 ] && chown postgres: "$cluster/server.key" "$cluster/server.crt"
    chmod 600 "$cluster/server.key"
    # In its configuration, so that a case that stops its server starts it
    # again as it was; over TCP, TLS or nothing.
    printf "listen_addresses = '127.0.0.1'\nport = %s\nunix_socket_directories = '%s'\nfsync = off\nmax_connections = 60\nssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'\n" \
        "$tcp_port" "$cluster" "$cluster/server.crt" "$cluster/server.key" |
        as_owner tee -a "$cluster/data/postgresql.conf" >/dev/null
    as_owner sed -i '1i hostnossl all all all reject' "$cluster/data/pg_hba.conf"
    as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -s start
    echo "host=$cluster port=$tcp_port user=postgres dbname=postgres" >"$state/conninfo"
    if [ "$command" = start-pair ]; then
        standby_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        printf "synchronous_standby_names = 'standby'\n" | as_owner tee -a "$cluster/data/postgresql.conf" >/dev/null
        as_owner "$bin/pg_ctl" -D "$cluster/data" -s reload
        as_owner "$bin/pg_basebackup" -D "$cluster/standby" -R -X stream \
            -d "host=$cluster port=$tcp_port user=postgres password=$password application_name=standby"
        # Promoted, it has no standby of its own to wait for.
        printf "port = %s\nsynchronous_standby_names = ''\n" "$standby_port" |
            as_owner tee -a "$cluster/standby/postgresql.conf" >/dev/null
        as_owner "$bin/pg_ctl" -D "$cluster/standby" -l "$cluster/standby.log" -w -s start
        echo "$cluster/standby" >"$state/standby"
        echo "host=$cluster,$cluster port=$tcp_port,$standby_port user=postgres dbname=postgres target_session_attrs=read-write" >"$state/conninfo"
    fi
    echo "host=127.0.0.1 port=$tcp_port user=postgres dbname=postgres sslmode=require" >"$state/tcp_conninfo"
    cp "$cluster/server.crt" "$state/root.crt"
    # Another root, which did not sign the server's certificate.
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 -keyout /dev/null \
        -out "$state/other.crt" 2>/dev/null
    printf '*:*:*:postgres:%s\n' "$password" >"$state/pgpass"
    chmod 600 "$state/pgpass"
    ;;
run|run-tcp)
    shift 2
    over=conninfo
    [ "$command" = run-tcp ] && over=tcp_conninfo
    VELDCONF_TEST_LEDGER=$(cat "$state/$over") VELDCONF_TEST_LEDGER_TLS=$(cat "$state/tcp_conninfo") \
        VELDCONF_TEST_CERTS=$state PGPASSFILE=$state/pgpass exec "$@"
    ;;
stop)
    [ -f "$state/where" ] || exit 0
    cluster=$(cat "$state/where")
    as_owner "$(bin_dir)/pg_ctl" -D "$cluster/data" -m immediate -s stop 2>/dev/null || true
    [ -f "$state/standby" ] && { as_owner "$(bin_dir)/pg_ctl" -D "$cluster/standby" -m immediate -s stop 2>/dev/null || true; }
    rm -rf "$cluster" "$state"
    ;;
*)
    echo "usage: $0 start|start-pair|stop STATE, or run|run-tcp STATE COMMAND..." >&2
    exit 2
    ;;
esac
