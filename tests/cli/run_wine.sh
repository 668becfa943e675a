#!/usr/bin/env bash
# Runs the command-line cases, the sender's and the station's cases, and
# where the build has a ledger the ledger's and the station's with it,
# against a Windows build under Wine, in a prefix of its own, with COM7 (and
# COM8, COM9) mapped to module simulators' pseudo-terminals (through links
# each case's simulators point at their own).
# usage: tests/cli/run_wine.sh BUILD TOOLS [LOADER]
#   BUILD   the folder of veldconf.exe, veldconf-send.exe,
#           veldconf-provision.exe and veldconf-ledger.exe
#   TOOLS   a Linux build, whose veldconf and veldconf-decode make and
#           read back the sender cases' inputs, and whose veldconf-ledger
#           and veldconf-provision are the ledger cases' other programs
#   LOADER  Wine's loader: wine (the default) or wine64's, for 64-bit
#           programs where 32-bit ones cannot run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
tools=$(realpath "$2")
loader=${3:-wine}
if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$(mktemp -d)
    trap 'rm -rf "$WINEPREFIX"' EXIT
fi
export WINEPREFIX WINEDEBUG=-all WINELOADER=$(command -v "$loader")
# Start the prefix and a lasting server first, so that no process Wine
# starts for itself holds a case's output pipes open.
wineserver -p >/dev/null 2>&1  # its object dumps are no case's output
"$loader" "$build/veldconf.exe" -h >/dev/null 2>&1 </dev/null
windows_name() { "$loader" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
status=0
"$loader" "$build/tests/windows/console_close_test.exe" </dev/null || status=$?
python3 "$here/run_cases.py" "$here/cases.txt" --windows --prog "$(windows_name "$build/veldconf.exe")" \
    -- "$loader" "$build/veldconf.exe" || status=$?

# The port mapping is read when the server starts: COM7 for the sender,
# COM7 to COM9 for a batch of three, COM7 to COM10 and COM13 to COM16
# (COM11 and COM12 appear in the watch cases) for the ledger's station
# cases.
ledger_ports=(7 8 9 10 13 14 15 16)
for n in "${ledger_ports[@]}"; do
    "$loader" reg add 'HKLM\Software\Wine\Ports' /v COM$n /t REG_SZ /d "$WINEPREFIX/module$n" /f >/dev/null 2>&1
done
link=$WINEPREFIX/module7
wineserver -k || true
wineserver -p >/dev/null 2>&1  # its object dumps are no case's output
(cd "$here/../.." && python3 "$here/run_cases.py" "$here/send_cases.txt" --windows --all \
    --prog "$(windows_name "$build/veldconf-send.exe")" --tools "$tools" --device COM7 --link "$link" \
    -- "$loader" "$build/veldconf-send.exe") || status=$?
python3 "$here/run_cases.py" "$here/provision_cases.txt" --windows --all \
    --prog "$(windows_name "$build/veldconf-provision.exe")" --tools "$tools" \
    --ports "COM7=$link,COM8=$WINEPREFIX/module8,COM9=$WINEPREFIX/module9" \
    --watch-ports "COM11=$WINEPREFIX/dosdevices/com11,COM12=$WINEPREFIX/dosdevices/com12" \
    -- "$loader" "$build/veldconf-provision.exe" || status=$?

# With a ledger: the tests' PostgreSQL over TCP and TLS, as a Windows
# station reaches a plant's, the password where libpq looks on Windows.
if [ -f "$build/veldconf-ledger.exe" ]; then
    server=$WINEPREFIX/ledger_server
    # One password for it and the servers of the cases' own.
    VELDCONF_TEST_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    export VELDCONF_TEST_PASSWORD
    bash "$here/../ledger_server.sh" start "$server"
    appdata=$("$loader" winepath -u "$("$loader" cmd /c echo '%APPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
    mkdir -p "$appdata/postgresql"
    cp "$server/pgpass" "$appdata/postgresql/pgpass.conf"
    on_server() { bash "$here/../ledger_server.sh" run-tcp "$server" "$@"; }
    on_server python3 "$here/run_cases.py" "$here/station_ledger_cases.txt" --windows --all \
        --prog "$(windows_name "$build/veldconf-provision.exe")" --tools "$tools" \
        --ports "$(for n in "${ledger_ports[@]}"; do printf 'COM%s=%s\n' "$n" "$WINEPREFIX/module$n"; done | paste -sd,)" \
        --ledger-command "$loader $build/veldconf-ledger.exe" \
        -- "$loader" "$build/veldconf-provision.exe" || status=$?
    on_server python3 "$here/run_cases.py" "$here/ledger_cases.txt" --windows --all \
        --prog "$(windows_name "$build/veldconf-ledger.exe")" --tools "$tools" \
        -- "$loader" "$build/veldconf-ledger.exe" || status=$?
    bash "$here/../ledger_server.sh" stop "$server"
fi
wineserver -k || true
exit "$status"
