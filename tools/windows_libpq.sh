#!/usr/bin/env bash
# Builds libpq, with OpenSSL for its TLS, for the Windows programs: both
# from Debian's source packages, for i686 and x86_64 mingw-w64, static
# libraries only, so that the programs need no DLL beyond the system's.
# The result goes into a folder outside the clone, one build per versions
# and toolchain, which later runs reuse; ROOT/TRIPLET always names the
# latest (CMake's VELDCONF_WINDOWS_LIBPQ is ROOT).
#
#   tools/windows_libpq.sh [TRIPLET...]   (default: both)
#
# ROOT is $VELDCONF_WINDOWS_LIBPQ, else ~/.cache/veldconf/windows-libpq.
# Needs deb-src entries (tools/deps.sh --ci adds them) and dpkg-dev.
set -euo pipefail

root=${VELDCONF_WINDOWS_LIBPQ:-${XDG_CACHE_HOME:-$HOME/.cache}/veldconf/windows-libpq}
triplets=("$@")
[ ${#triplets[@]} -gt 0 ] || triplets=(i686-w64-mingw32 x86_64-w64-mingw32)
jobs=$(nproc)

# A package's source, newest first of the versions the deb-src entries
# list that a mirror serves (one in the middle of a sync may lack the
# newest), unpacked with Debian's patches into ROOT/sources, where later
# runs find it without fetching. Prints the version.
fetch() {
    local version dir
    for version in $(apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV); do
        dir="$root/sources/$1-$version"
        if [ ! -f "$dir/.unpacked" ]; then
            rm -rf "$dir" && mkdir -p "$dir"
            (cd "$dir" && apt-get source -q --download-only "$1=$version" && dpkg-source -x ./*.dsc tree) \
                >"$dir.log" 2>&1 || { echo "$1 $version: its source cannot be had; trying an older one" >&2; continue; }
            touch "$dir/.unpacked"
        fi
        echo "$version"
        return 0
    done
    echo "no source of $1 could be had (deb-src entries: tools/deps.sh --ci)" >&2
    return 1
}

build_openssl() {  # source triplet prefix
    local target=mingw64
    [ "$2" = i686-w64-mingw32 ] && target=mingw
    local work="$3.work/openssl"
    rm -rf "$work" && cp -a "$1" "$work"
    # Its configuration file is looked for where only an administrator
    # writes (its default, /usr/local/ssl, is C:\usr\local\ssl on Windows,
    # which any user may make). No assembly: its i686 form does not
    # assemble for mingw-w64 here, and a ledger's TLS is little work. As on
    # Windows' OneCore: no message box for a fatal error (a station's
    # console program would wait on it) and so no USER32.dll.
    local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL" ENGINESDIR="C:/Program Files/Common Files/SSL"
                MODULESDIR="C:/Program Files/Common Files/SSL")
    (cd "$work" &&
        CC=gcc-posix AR=ar RANLIB=ranlib ./Configure "$target" --cross-compile-prefix="$2-" \
            --prefix="$3" --libdir=lib no-shared no-asm no-module no-engine no-tests no-ui-console \
            -D_WIN32_WINNT=0x0601 -DOPENSSL_SYS_WIN_CORE &&
        make -j"$jobs" "${dirs[@]}" build_libs && make "${dirs[@]}" install_dev) >"$3.work/openssl.log" 2>&1 ||
        { tail -n 30 "$3.work/openssl.log" >&2; echo "OpenSSL for $2 did not build" >&2; exit 1; }
}

# libpq on Windows brings its own pthread_* functions, on its own types;
# the programs' C++ runtime those of mingw-w64's winpthreads. Each keeps
# its own: libpq's are renamed pq_pthread_* in every object that defines
# or calls them.
rename_threads() {  # triplet, in PostgreSQL's build folder
    local renamed=src/interfaces/libpq/renamed-threads
    "$1-nm" --defined-only -g src/interfaces/libpq/pthread-win32.o |
        awk '$3 ~ /pthread_/ { to = $3; sub(/pthread_/, "pq_pthread_", to); print $3, to }' >"$renamed"
    [ -s "$renamed" ] || { echo "no pthread_ functions in libpq's pthread-win32.o" >&2; return 1; }
    local object
    for object in src/interfaces/libpq/*.o src/common/libpgcommon_shlib.a src/port/libpgport_shlib.a; do
        "$1-objcopy" --redefine-syms="$renamed" "$object"
    done
}

# PostgreSQL's build for Windows makes libpq a DLL only (its libpq.a is the
# DLL's import library): the static library is made here from the same
# objects, with the two libraries of PostgreSQL's own that they call.
build_libpq() {  # source triplet prefix
    local work="$3.work/postgresql"
    rm -rf "$work" && cp -a "$1" "$work"
    (cd "$work" &&
        CC="$2-gcc-posix" AR="$2-ar" RANLIB="$2-ranlib" ./configure --host="$2" --prefix="$3" --with-ssl=openssl \
            --without-readline --without-zlib --without-icu CPPFLAGS="-I$3/include" LDFLAGS="-L$3/lib" \
            LIBS="-lcrypt32 -lws2_32 -lgdi32 -luser32" &&
        make -j"$jobs" -C src/include && make -j"$jobs" -C src/common &&
        make -j"$jobs" -C src/port && make -j"$jobs" -C src/interfaces/libpq &&
        rename_threads "$2" &&
        "$2-ar" rcs "$3/lib/libpq.a" src/interfaces/libpq/*.o &&
        cp src/common/libpgcommon_shlib.a src/port/libpgport_shlib.a "$3/lib/" &&
        cp src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h src/include/postgres_ext.h \
            src/include/pg_config_ext.h "$3/include/") \
        >"$3.work/postgresql.log" 2>&1 ||
        { tail -n 30 "$3.work/postgresql.log" >&2; echo "libpq for $2 did not build" >&2; exit 1; }
}

mkdir -p "$root/sources"
postgresql=$(fetch postgresql-15)
openssl=$(fetch openssl)
for triplet in "${triplets[@]}"; do
    compiler=$("$triplet-gcc-posix" -dumpversion)
    runtime=$(dpkg-query -W -f '${Version}' mingw-w64-common)
    # This script's own recipe too: a changed one builds anew.
    recipe=$(sha256sum "$0" | cut -c 1-12)
    key="$triplet-postgresql-$postgresql-openssl-$openssl-gcc-$compiler-mingw-$runtime-recipe-$recipe"
    prefix="$root/builds/$key"
    if [ ! -f "$prefix/.built" ]; then
        echo "building OpenSSL $openssl and libpq $postgresql for $triplet into $prefix"
        started=$SECONDS
        rm -rf "$prefix" "$prefix.work" && mkdir -p "$prefix.work"
        build_openssl "$root/sources/openssl-$openssl/tree" "$triplet" "$prefix"
        build_libpq "$root/sources/postgresql-15-$postgresql/tree" "$triplet" "$prefix"
        mkdir -p "$prefix/share/licenses"
        cp "$root/sources/openssl-$openssl/tree/LICENSE.txt" "$prefix/share/licenses/OpenSSL.txt"
        cp "$root/sources/postgresql-15-$postgresql/tree/COPYRIGHT" "$prefix/share/licenses/PostgreSQL.txt"
        rm -rf "$prefix.work"
        touch "$prefix/.built"
        echo "built in $((SECONDS - started)) s"
    fi
    ln -sfn "builds/$key" "$root/$triplet"
    # Earlier builds for this triplet are of no more use.
    find "$root/builds" -mindepth 1 -maxdepth 1 -name "$triplet-*" ! -name "$key" -exec rm -rf {} +
    echo "$root/$triplet -> $key"
done
