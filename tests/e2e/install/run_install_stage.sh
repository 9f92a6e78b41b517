#!/usr/bin/env bash
# The installed kalo: `cmake --install` into two scratch prefixes and kalo
# run from there; a host of its own (examples/list_disks) built against the
# installed package with find_package and with pkg-config; the manual page
# and the bash completion against every option kalo's help names; the .deb
# that cpack makes, its dependencies, and (as root) installed with dpkg,
# run and removed without leftovers.
# Usage: tests/e2e/install/run_install_stage.sh [BUILD_DIR]
set -uo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath -m "${1:-$top/build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kalo-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}
check() {  # check NAME COMMAND...: passes when the command succeeds
    local name=$1
    shift
    if "$@" > "$work/check.log" 2>&1; then pass "$name"; else
        fail "$name"
        sed 's/^/    /' "$work/check.log" | head -20
    fi
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
samples_of() { echo "$1/share/kalo/samples"; }

# --- installed into a prefix, kalo runs from there -------------------------
installed_kalo_works() {
    local prefix=$1 samples
    samples=$(samples_of "$prefix")
    "$prefix/bin/kalo" --version > "$work/version.txt" || return 1
    grep -qx "kalo $version" "$work/version.txt" || { cat "$work/version.txt"; return 1; }
    # The plug-in is the installed one, not the build tree's.
    grep -qx "plug-in: $(realpath "$prefix")/lib/kalo/libcomp.so" "$work/version.txt" || { cat "$work/version.txt"; return 1; }
    KALO_DRIVES= "$prefix/bin/kalo" --disk "$samples/mbr.img" --disk "$samples/gpt.img" --disk "$samples/gpt4k.img@4096" \
        list --json > "$work/list.json" || return 1
    KALO_DRIVES= "$build/bin/kalo" --disk "$samples/mbr.img" --disk "$samples/gpt.img" --disk "$samples/gpt4k.img@4096" \
        list --json > "$work/list-build.json" || return 1
    cmp "$work/list.json" "$work/list-build.json" || return 1
    KALO_DRIVES= "$prefix/bin/kalo" --disk "$samples/gpt.img" layout 0 --json > "$work/layout.json" || return 1
    KALO_DRIVES= "$build/bin/kalo" --disk "$samples/gpt.img" layout 0 --json > "$work/layout-build.json" || return 1
    cmp "$work/layout.json" "$work/layout-build.json" || return 1
    # Its own catalogs: German from the installed share/locale.
    LANGUAGE=de LANG=C.UTF-8 KALO_DRIVES= "$prefix/bin/kalo" --disk "$samples/mbr.img" list 2>/dev/null | head -1 |
        grep -qx "Festplatten"
}
for prefix in "$work/usr" "$work/opt/kalo test"; do
    if cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
        check "kalo installed under '${prefix#"$work"/}' lists and lays out the samples" installed_kalo_works "$prefix"
    else
        fail "cmake --install --prefix '${prefix#"$work"/}'"
        sed 's/^/    /' "$work/install.log" | tail -20
    fi
done
prefix=$work/usr

# --- a third-party host against the installed package ---------------------
example_lists() {  # example_lists PROGRAM
    KALO_DRIVES="$(samples_of "$prefix")/mbr.img:$(samples_of "$prefix")/gpt4k.img@4096" "$1" > "$work/example.txt" ||
        return 1
    printf 'Hard Disks\n  mbr.img: 8388608 bytes, 512-byte sectors\n  gpt4k.img: 8388608 bytes, 4096-byte sectors\n' |
        diff - "$work/example.txt"
}
find_package_host() {
    cmake -S "$top/examples/list_disks" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
        cmake --build "$work/example" && example_lists "$work/example/list_disks"
}
pkg_config_host() {
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --modversion kalo)" = "$version" ] || return 1
    # shellcheck disable=SC2046
    c++ -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags kalo) \
        -DKALO_PLUGIN="\"$(pkg-config --variable=plugin kalo)\"" "$top/examples/list_disks/main.cpp" \
        -o "$work/list_disks-pc" -ldl && example_lists "$work/list_disks-pc"
}
check "examples/list_disks built with find_package(kalo) lists the drives" find_package_host
check "examples/list_disks built with pkg-config kalo lists the drives" pkg_config_host

# --- manual page and completion name every option --------------------------
options_in_help() {
    { "$build/bin/kalo" --help
      for command in list layout read image map serve ui info; do "$build/bin/kalo" "$command" --help; done
    } | grep -o -- '--[a-z][a-z-]*' | sort -u
}
manual_names_every_option() {
    local page=$prefix/share/man/man1/kalo.1.gz missing=0 option
    [ -f "$page" ] || return 1
    zcat "$page" > "$work/kalo.1"
    grep -q "kalo $version" "$work/kalo.1" || { echo "no version in the page"; return 1; }
    for option in $(options_in_help) --version; do
        grep -q -- "${option//-/\\\\-}" "$work/kalo.1" || { echo "not in kalo.1: $option"; missing=1; }
    done
    if command -v groff > /dev/null; then
        groff -man -Tutf8 -ww "$work/kalo.1" 2>&1 > /dev/null | tee "$work/groff.log"
        [ ! -s "$work/groff.log" ] || missing=1
    fi
    return $missing
}
completion_names_every_option() {
    local script=$prefix/share/bash-completion/completions/kalo missing=0 option
    bash -n "$script" || return 1
    for option in $(options_in_help) --version; do
        grep -q -- "$option\\b" "$script" || { echo "not completed: $option"; missing=1; }
    done
    # What it offers: the commands first, then a command's own options.
    local offered
    offered=$(bash -c 'source "$1"; COMP_WORDS=(kalo ""); COMP_CWORD=1; _kalo; echo "${COMPREPLY[*]}"' _ "$script")
    [ "$offered" = "list layout read image map serve ui info" ] || { echo "commands offered: $offered"; missing=1; }
    offered=$(bash -c 'source "$1"; COMP_WORDS=(kalo --disk x.img image 0 --sk); COMP_CWORD=5; _kalo; echo "${COMPREPLY[*]}"' _ "$script")
    [ "$offered" = "--skip-errors" ] || { echo "image options offered: $offered"; missing=1; }
    return $missing
}
check "the manual page names every option of kalo's help" manual_names_every_option
check "the bash completion knows every option of kalo's help" completion_names_every_option

# --- the Debian package -----------------------------------------------------
deb=""
make_deb() {
    (cd "$build" && cpack -G DEB -B "$work/deb") > "$work/cpack.log" 2>&1 || { tail -20 "$work/cpack.log"; return 1; }
    deb=$(ls "$work"/deb/kalo_*.deb 2> /dev/null | head -1)
    [ -n "$deb" ]
}
deb_dependencies() {
    local depends recommends
    depends=$(dpkg-deb -f "$deb" Depends)
    recommends=$(dpkg-deb -f "$deb" Recommends)
    echo "Depends: $depends"
    echo "Recommends: $recommends"
    [[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *libssl* ]] || return 1
    [[ $depends != *libnbd* && $recommends == *libnbd0* ]]
}
deb_installs_runs_and_leaves_nothing() {
    if [ "$(id -u)" -ne 0 ]; then
        # Without root: the package's tree, run where it was unpacked.
        dpkg-deb -x "$deb" "$work/root" && installed_kalo_works "$work/root/usr"
        return
    fi
    if dpkg-query -W -f='${Status}' kalo 2> /dev/null | grep -q "install ok installed"; then
        echo "a kalo package is installed on this machine already: not touching it"
        return 0
    fi
    dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; dpkg -P kalo > /dev/null 2>&1; return 1; }
    local ok=0
    installed_kalo_works /usr || ok=1
    [ -f /usr/share/bash-completion/completions/kalo ] || ok=1
    local files
    files=$(dpkg-query -L kalo | while read -r f; do [ -f "$f" ] && echo "$f"; done)
    dpkg -P kalo > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    for f in $files; do
        [ ! -e "$f" ] || { echo "left behind: $f"; ok=1; }
    done
    [ ! -e /usr/lib/kalo ] || { echo "left behind: /usr/lib/kalo"; ok=1; }
    return $ok
}
check "cpack -G DEB makes the package" make_deb
if [ -n "$deb" ]; then
    check "the package depends on the C++ runtime and libcrypto, recommends libnbd" deb_dependencies
    check "the package installs, kalo runs from /usr, and it is removed without leftovers" deb_installs_runs_and_leaves_nothing
fi

echo "== $failures failure(s)"
[ "$failures" -eq 0 ]
