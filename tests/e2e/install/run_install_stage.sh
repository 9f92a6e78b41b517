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
# The sample disks are installed compressed: unpacked into a folder of
# their own, each the same bytes as the build's.
samples_of() {
    local packed=$1/share/kalo/samples unpacked
    unpacked=$work/samples-$(echo "$1" | md5sum | cut -c1-8)
    mkdir -p "$unpacked"
    for disk in mbr gpt gpt4k; do
        [ -f "$unpacked/$disk.img" ] || zcat "$packed/$disk.img.gz" > "$unpacked/$disk.img"
    done
    echo "$unpacked"
}

# --- installed into a prefix, kalo runs from there -------------------------
installed_kalo_works() {
    local prefix=$1 samples disk
    samples=$(samples_of "$prefix")
    for disk in mbr gpt gpt4k; do
        cmp "$samples/$disk.img" "$build/share/samples/$disk.img" || return 1
    done
    # Compressed, the samples are a small part of what is installed.
    local all packed
    all=$(du -sk "$prefix" | cut -f1)
    packed=$(du -sk "$prefix/share/kalo/samples" | cut -f1)
    [ $((packed * 20)) -lt "$all" ] || { echo "the samples take $packed of $all KiB"; return 1; }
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
        check "the binaries installed under '${prefix#"$work"/}' name no current folder in their run paths" \
            python3 "$top/tests/host/check_run_paths.py" "$prefix/bin" "$prefix/lib"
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
      for command in list layout read image map serve ui verify info; do "$build/bin/kalo" "$command" --help; done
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
    local commands
    commands=$("$build/bin/kalo" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p' | tr '\n' ' ')
    [ "$offered " = "$commands" ] || { echo "commands offered: $offered; in the help: $commands"; missing=1; }
    offered=$(bash -c 'source "$1"; COMP_WORDS=(kalo help l); COMP_CWORD=2; _kalo; echo "${COMPREPLY[*]}"' _ "$script")
    [ "$offered" = "list layout" ] || { echo "help offers: $offered"; missing=1; }
    offered=$(bash -c 'source "$1"; COMP_WORDS=(kalo --disk x.img image 0 --sk); COMP_CWORD=5; _kalo; echo "${COMPREPLY[*]}"' _ "$script")
    [ "$offered" = "--skip-errors" ] || { echo "image options offered: $offered"; missing=1; }
    return $missing
}
# complete WORD...: what the completion offers for the last word of the line.
complete_line() {
    KALO_DRIVES= bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kalo; echo "${COMPREPLY[*]}"' \
        _ "$prefix/share/bash-completion/completions/kalo" "$@"
}
# Linux's names of an image's partitions as sfdisk lists them, extended
# containers left out (those --partition refuses).
sfdisk_names() {
    sfdisk -d "$1" | sed -n 's/^.*[^0-9]\([0-9][0-9]*\) : .*type=\([^,]*\).*/\1 \2/p' |
        awk '$2 != "5" && $2 != "f" && $2 != "85" { printf "%sp%s", sep, $1; sep = " " }'
}
completion_offers_drives_and_partitions() {
    local kalo=$build/bin/kalo samples=$build/share/samples failed=0 offered want
    offered=$(complete_line "$kalo" --disk "$samples/mbr.img" --disk "$samples/gpt.img" layout "")
    [ "$offered" = "0 1" ] || { echo "drives offered with two --disk: $offered"; failed=1; }
    offered=$(complete_line "$kalo" --disk "$samples/gpt.img" read "")
    [ "$offered" = "0" ] || { echo "drives offered with one --disk: $offered"; failed=1; }
    offered=$(complete_line "$kalo" --disk "$samples/mbr.img" --disk "$samples/gpt.img" image 1 x.img --partition "")
    want="1 2 3 $(sfdisk_names "$samples/gpt.img")"
    [ "$(echo "$offered" | tr ' ' '\n' | sort | tr '\n' ' ')" = "$(echo "$want" | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
        { echo "partitions of gpt.img offered: $offered; sfdisk: $want"; failed=1; }
    offered=$(complete_line "$kalo" --disk "$samples/mbr.img" read 0 --partition p)
    [ "$offered" = "$(sfdisk_names "$samples/mbr.img")" ] ||
        { echo "Linux names of mbr.img offered: $offered; sfdisk: $(sfdisk_names "$samples/mbr.img")"; failed=1; }
    return $failed
}
check "the manual page names every option of kalo's help" manual_names_every_option
check "the bash completion knows every option of kalo's help" completion_names_every_option
check "the bash completion offers the drives kalo lists and the partitions sfdisk finds" completion_offers_drives_and_partitions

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
# Debian's checker: no error, and none of its hardening tags (their
# severity is only "info", so they are looked for by name). Warnings are
# shown; the stage fails on an error, as a Debian upload would.
deb_passes_lintian() {
    command -v lintian > /dev/null || { echo "lintian is not installed (tools/setup.sh installs it)"; return 1; }
    local rc=0
    lintian --display-info --fail-on error "$deb" > "$work/lintian.txt" 2>&1 || rc=$?
    grep -v -e '^N:' -e 'running with root privileges' "$work/lintian.txt"
    [ "$rc" -eq 0 ] || { echo "lintian exit status $rc"; return 1; }
    ! grep -q -e '^E: ' -e ' hardening-' "$work/lintian.txt"
}
# What Debian's policy asks of the package's doc folder.
deb_documents_itself() {
    local root=$work/deb-doc
    mkdir -p "$root" && dpkg-deb -x "$deb" "$root" || return 1
    local doc=$root/usr/share/doc/kalo
    head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        { echo "copyright is not machine-readable"; return 1; }
    zcat "$doc/changelog.Debian.gz" | head -1 | grep -q "^kalo ($(dpkg-deb -f "$deb" Version)) " ||
        { echo "the changelog's first entry is not this version"; return 1; }
    [ "$(zcat "$doc/changelog.Debian.gz" | sed -n 's/^ -- \(.*>\)  .*/\1/p')" = "$(dpkg-deb -f "$deb" Maintainer)" ] ||
        { echo "the changelog's maintainer is not the package's"; return 1; }
    zcat "$root/usr/share/man/man1/kalo.1.gz" | grep -q '^\.SH SEE ALSO' || { echo "no SEE ALSO in kalo.1"; return 1; }
    # The synopsis is not the first line of the long description again.
    local synopsis first
    synopsis=$(dpkg-deb -f "$deb" Description | head -1)
    first=$(dpkg-deb -f "$deb" Description | sed -n '2s/^ //p')
    [ -n "$first" ] && [[ $first != "$synopsis"* ]] || { echo "the description repeats its synopsis"; return 1; }
}
check "cpack -G DEB makes the package" make_deb
if [ -n "$deb" ]; then
    check "lintian finds no error and no missing hardening in the package" deb_passes_lintian
    check "the package has its copyright, changelog and manual page with SEE ALSO" deb_documents_itself
    check "the package depends on the C++ runtime and libcrypto, recommends libnbd" deb_dependencies
    check "the package installs, kalo runs from /usr, and it is removed without leftovers" deb_installs_runs_and_leaves_nothing
fi

echo "== $failures failure(s)"
[ "$failures" -eq 0 ]
