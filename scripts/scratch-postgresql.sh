# A throwaway PostgreSQL server for the tests and the benchmark, sourced by
# their scripts:
#
#   scratch_postgresql_start [SETTING=VALUE...]
#                                   starts a server with the given settings,
#                                   its files in a short path under /tmp (a
#                                   socket's name has room for about 100
#                                   bytes); sets scratch_conninfo, or returns
#                                   77 with the reason on standard output
#                                   when no server can be started here;
#                                   under CI=true, where the package step
#                                   has installed the server, it returns 1
#                                   instead ("FAIL: ..."), since a skip
#                                   counts as a pass
#   scratch_postgresql_stop         stops it and removes its files
#   scratch_postgresql_halt         stops it at once, as a crash would, and
#                                   keeps its files
#   scratch_postgresql_resume       starts it again where it was halted
#   scratch_psql ARGUMENT...        psql on it: unaligned rows, stopping at
#                                   the first error
#
# The server is the postgresql package's initdb and pg_ctl, run as the
# postgres user when started by root (the server refuses to run as root).
# It listens on a Unix socket in its own directory only, never on TCP, and
# lets its own user in without a password.

scratch_postgresql_dir=
scratch_postgresql_options=

scratch_postgresql_bin() {
    local name=$1 found
    found=$(command -v "$name" 2>/dev/null) && { echo "$found"; return 0; }
    for found in /usr/lib/postgresql/*/bin/"$name"; do
        [[ -x $found ]] && { echo "$found"; return 0; }
    done
    return 1
}

# Runs a command as the server's owner.
scratch_postgresql_as_owner() {
    if ((EUID == 0)); then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Why no server could be started: a skip (77), or under CI=true a failure.
scratch_postgresql_unavailable() {
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: $1 (CI=true: the package step installs the server, so it must start)"
        return 1
    fi
    echo "SKIP: $1"
    return 77
}

scratch_postgresql_start() {
    local initdb pg_ctl setting
    if ! initdb=$(scratch_postgresql_bin initdb) || ! pg_ctl=$(scratch_postgresql_bin pg_ctl); then
        scratch_postgresql_unavailable "no PostgreSQL server here (initdb and pg_ctl come with the Debian package postgresql)"
        return
    fi
    if ((EUID == 0)) && ! id postgres >/dev/null 2>&1; then
        scratch_postgresql_unavailable "no postgres user to run a PostgreSQL server as"
        return
    fi
    scratch_postgresql_dir=$(mktemp -d /tmp/pg.XXXXXX)
    chmod 755 "$scratch_postgresql_dir"
    ((EUID != 0)) || chown postgres: "$scratch_postgresql_dir"
    local data=$scratch_postgresql_dir/data
    if ! scratch_postgresql_as_owner "$initdb" -D "$data" -U postgres --auth=trust -E UTF8 \
        --locale=C.UTF-8 >"$scratch_postgresql_dir/initdb.log" 2>&1; then
        local why
        why="initdb could not make a PostgreSQL server here: $(tail -n 3 "$scratch_postgresql_dir/initdb.log")"
        scratch_postgresql_stop
        scratch_postgresql_unavailable "$why"
        return
    fi
    scratch_postgresql_options="-c listen_addresses='' -c unix_socket_directories='$scratch_postgresql_dir'"
    for setting in "$@"; do scratch_postgresql_options+=" -c $setting"; done
    if ! scratch_postgresql_resume; then
        local why
        why="the PostgreSQL server did not start: $(tail -n 3 "$scratch_postgresql_dir/server.log" 2>/dev/null)"
        scratch_postgresql_stop
        scratch_postgresql_unavailable "$why"
        return
    fi
    scratch_conninfo="host=$scratch_postgresql_dir dbname=postgres user=postgres"
}

scratch_psql() {
    psql -X -q -v ON_ERROR_STOP=1 -At "$scratch_conninfo" "$@"
}

scratch_postgresql_resume() {
    scratch_postgresql_as_owner "$(scratch_postgresql_bin pg_ctl)" -D "$scratch_postgresql_dir/data" \
        -o "$scratch_postgresql_options" -l "$scratch_postgresql_dir/server.log" -w -t 60 start >/dev/null 2>&1
}

scratch_postgresql_halt() {
    scratch_postgresql_as_owner "$(scratch_postgresql_bin pg_ctl)" -D "$scratch_postgresql_dir/data" -m immediate \
        -w stop >/dev/null 2>&1
}

scratch_postgresql_stop() {
    [[ -n $scratch_postgresql_dir ]] || return 0
    [[ ! -f $scratch_postgresql_dir/data/postmaster.pid ]] || scratch_postgresql_halt || true
    rm -rf -- "$scratch_postgresql_dir"
    scratch_postgresql_dir=
}
