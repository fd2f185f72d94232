#!/bin/bash
# Checks that two builds of kvxconv (and optionally kvxtool) behave alike, byte for byte: every
# picture below is converted by both to every destination format, and the written files, the
# printed lines and the exit codes are compared. Meant for changes that must not alter
# behaviour (a refactoring, a faster path).
#
# Usage: tools/compare-outputs.sh [--kvxtool OLD_KVXTOOL NEW_KVXTOOL] OLD_KVXCONV NEW_KVXCONV [PICTURE...]
# With --kvxtool, `kvxtool info` and `kvxtool info --json` are compared on every picture too.
# Without pictures it takes examples/*.KVX and *.KVZ, every KVX seed file a build made
# (build/fuzz/*/corpus/kvx*), and a few hundred truncated and altered copies of them made here
# (deterministically, so every run checks the same files).
set -euo pipefail
cd "$(dirname "$0")/.."

old_tool="" new_tool=""
if [ "${1:-}" = --kvxtool ] && [ $# -ge 3 ]; then
    old_tool=$(realpath "$2") new_tool=$(realpath "$3")
    shift 3
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [--kvxtool OLD_KVXTOOL NEW_KVXTOOL] OLD_KVXCONV NEW_KVXCONV [PICTURE...]" >&2
    exit 2
fi
old=$(realpath "$1") new=$(realpath "$2")
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

pictures=("$@")
if [ ${#pictures[@]} -eq 0 ]; then
    for f in examples/*.KVX examples/*.KVZ build/fuzz/*/corpus/kvx*/*; do
        [ -f "$f" ] && [ "$(basename "$f")" != .made ] && pictures+=("$f")
    done
    # Truncations at a spread of lengths and single-byte changes at a spread of offsets.
    python3 - "$work/in" examples/SAMPLE.KVX examples/SAMPLE.KVZ <<'EOF'
import random, sys, os
out = sys.argv[1]
rng = random.Random(20261216)
for source in sys.argv[2:]:
    data = open(source, 'rb').read()
    base = os.path.basename(source)
    for i, cut in enumerate(sorted(set([0, 8, 12, 19, 20, 27, 28, 40, 60, 63, 64, 70] +
                                       [rng.randrange(len(data)) for _ in range(40)]))):
        open(f'{out}/cut{i:03}-{base}', 'wb').write(data[:cut])
    for i in range(120):
        at = rng.randrange(min(len(data), 400)) if i % 2 else rng.randrange(len(data))
        mutated = bytearray(data)
        mutated[at] = rng.randrange(256)
        open(f'{out}/flip{i:03}-{base}', 'wb').write(bytes(mutated))
EOF
    for f in "$work"/in/*; do pictures+=("$f"); done
fi

extensions="BMP JPG GIF RGB KVX KVZ"
differences=0
compared=0
run() {  # run WHO BINARY SOURCE DEST: prints and exit code into files beside DEST
    local who=$1 binary=$2 source=$3 dest=$4
    (cd "$work/$who" && { "$binary" "$source" "$dest" >"$dest.out" 2>"$dest.err" && echo 0 || echo $?; } >"$dest.rc")
}
for picture in "${pictures[@]}"; do
    source=$(realpath "$picture")
    for ext in $extensions; do
        rm -rf "$work/old" "$work/new"
        mkdir -p "$work/old" "$work/new"
        run old "$old" "$source" "$work/old/out.$ext"
        run new "$new" "$source" "$work/new/out.$ext"
        compared=$((compared + 1))
        for part in "" .out .err .rc; do
            a="$work/old/out.$ext$part" b="$work/new/out.$ext$part"
            if { [ -e "$a" ] && [ ! -e "$b" ]; } || { [ ! -e "$a" ] && [ -e "$b" ]; } ||
               { [ -e "$a" ] && ! sed "s#$work/old#DIR#g" "$a" | cmp -s - <(sed "s#$work/new#DIR#g" "$b"); }; then
                echo "differs: $picture -> .$ext (${part:-file})"
                differences=$((differences + 1))
            fi
        done
    done
    if [ -n "$old_tool" ]; then
        for args in "info" "info --json"; do
            a=$("$old_tool" $args "$source" 2>&1 && echo "rc=0" || echo "rc=$?")
            b=$("$new_tool" $args "$source" 2>&1 && echo "rc=0" || echo "rc=$?")
            compared=$((compared + 1))
            if [ "$a" != "$b" ]; then
                echo "differs: kvxtool $args $picture"
                differences=$((differences + 1))
            fi
        done
    fi
done
echo "${#pictures[@]} pictures, $compared comparisons, $differences differences"
[ "$differences" -eq 0 ]
