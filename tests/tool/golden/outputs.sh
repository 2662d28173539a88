#!/usr/bin/env bash
# The tool's outputs, to the byte: about 130 invocations of every command, in
# text and with --json, successes, refusals, usage errors, power cuts and
# damaged images, each one's exit status, standard output, standard error
# and the digest of every image afterwards, compared with outputs.txt beside
# this script. What the other tests check by parts, this checks whole: a
# change of any line a user sees shows here.
#   outputs.sh SMMVAR            compare (exit 1 and the difference when it differs)
#   outputs.sh SMMVAR --bless    write outputs.txt anew, after a change meant to show
set -u
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/smmvar-outputs-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
out=$dir/.outputs
: > "$out"
n=0
run() {
  n=$((n+1))
  "$tool" "$@" > .o 2> .e < /dev/null
  local rc=$?
  {
    echo "=== $n: $*"
    echo "exit $rc"
    echo "--- out"; sed -E "s#$dir#<DIR>#g; $costs" .o
    echo "--- err"; sed -E "s#$dir#<DIR>#g; $costs" .e
    echo "--- images"
    for f in *.img; do [ -f "$f" ] && echo "$f $(sha256sum < "$f" | cut -c1-16)"; done
  } >> "$out"
}
both() { run "$@"; run --json "$@"; }
# What the driver's flash work costs (operations, bytes programmed, blocks
# erased) is the driver's to change and its benchmarks' to show: shown as N.
costs='s/[0-9]+ (flash operations?)/N \1/g; s/"(flash_operations|bytes_programmed|blocks_erased)": [0-9]+/"\1": N/g; s/programs [0-9]+ (bytes?)/programs N \1/g; s/erasing [0-9]+ (blocks?)/erasing N \1/g'

# A plain boot-phase store: First, Second (twice, the later one wins) and a deleted Gone.
{ printf '\x16\x36\xcf\xdd\x75\x32\x64\x41\x98\xb6\xfe\x85\x70\x7f\xfe\x7d\xd7\x01\x00\x00\x5a\xfe\x00\x00\x00\x00\x00\x00\xaa\x55\x3f\x00\x07\x00\x00\x00\x0c\x00\x00\x00\x01\x00\x00\x00\x11\x11\x11\x11\x22\x22\x33\x33\x44\x44\x55\x55\x55\x55\x55\x55\x46\x00\x69\x00\x72\x00\x73\x00\x74\x00\x00\x00\x01\xff\xff\xff\xaa\x55\x3f\x00\x07\x00\x00\x00\x0e\x00\x00\x00\x02\x00\x00\x00\x11\x11\x11\x11\x22\x22\x33\x33\x44\x44\x55\x55\x55\x55\x55\x55\x53\x00\x65\x00\x63\x00\x6f\x00\x6e\x00\x64\x00\x00\x00\x02\x03\xaa\x55\x3c\x00\x07\x00\x00\x00\x0a\x00\x00\x00\x01\x00\x00\x00\x11\x11\x11\x11\x22\x22\x33\x33\x44\x44\x55\x55\x55\x55\x55\x55\x47\x00\x6f\x00\x6e\x00\x65\x00\x00\x00\x04\xff\xaa\x55\x3f\x00\x07\x00\x00\x00\x0e\x00\x00\x00\x01\x00\x00\x00\x11\x11\x11\x11\x22\x22\x33\x33\x44\x44\x55\x55\x55\x55\x55\x55\x53\x00\x65\x00\x63\x00\x6f\x00\x6e\x00\x64\x00\x00\x00\x05'; head -c 256 /dev/zero | tr '\0' '\377'; } > store.bin
printf 'list\nset B --guid tool --attrs NV,BS --data 01\nget B --guid tool\n# comment\nset C --guid tool --attrs NV,BS --ucs2 "x y"\n' > ok.txt
printf 'set D --guid tool --attrs NV,BS --data 01\nget Nope --guid tool\nset E --guid tool --attrs NV,BS --data 01\n' > bad.txt
printf 'frob\n' > parse.txt

both list
both list --verbose
both set A --guid tool --attrs NV,BS --data 01
both set A --guid tool --attrs NV,BS --data "02 03" --dry-run
both set BootOrder --attrs NV,BS --data 0100
both set Boot0001 --attrs NV,BS,RT --data 0100000000
both set BootOrder --attrs NV,BS,RT --data "0100 0200"
both get BootOrder
both get Boot0001
both list --verbose
both set Z --guid tool --attrs NV,BS --string hello
both set Z --guid tool --attrs NV,BS,AW --data 21
both set Q --guid tool --attrs NV,BS --data ''
both set Q2 --guid tool --attrs 0 --data 01
both set Q3 --guid tool --attrs NV --data 01
both get Timeout
both get Lang
both get A --guid tool
both get Nope --guid tool
run get A --guid tool --raw
both get A --guid tool --out a.bin
both delete Nope --guid tool
both delete Z --guid tool --dry-run
both delete Z --guid tool
both info
both dump
both dump --defaults
both dump --other
both dump --as-read
both reclaim
both reclaim --force
both dump --area other
both keys
both batch ok.txt
both batch bad.txt
both batch --all-or-nothing bad.txt
both batch parse.txt
both --image new.img init
both --image new.img init
both --image one.img --areas 1 init
both --image one.img reclaim --force
both merge new.img --out merged.img --dry-run
both merge new.img --out merged.img
both merge new.img
both merge nvram.img --out x.img
both --image merged.img merge new.img --out m2.img --commit
both import store.bin
both import ok.txt
both --cut-power-after 0 set C --guid tool --attrs NV,BS --data 01
both --cut-power-after 2 --torn --seed 3 set C --guid tool --attrs NV,BS --data 01
both --cut-power-after 99 set C --guid tool --attrs NV,BS --data 01
both --fail-flash-op 1 set C --guid tool --attrs NV,BS --data 01
both --cut-power-after 1 list
both --image missing.img list
both get
both frobnicate
both set X --attrs 7
both --runtime set A --guid tool --attrs NV,BS --data 09
both --runtime set R --guid tool --attrs NV,BS,RT --data 09
both --runtime info
both --runtime get Setup --guid 5A3E2C71-9B4D-4E8F-A6C2-7D1B0E9F3A58
# One byte of the current area's volume header broken, and an image cut short.
cp nvram.img bad.img; printf '\000' | dd of=bad.img bs=1 seek=40 conv=notrunc 2>/dev/null
both --image bad.img list
both --image bad.img set A --guid tool --attrs NV,BS --data 01
cp nvram.img cut.img; truncate -s 393216 cut.img
both --image cut.img info
both --image nvram.img --areas 1 --main-offset 0 list
both umount .

if [ "${2:-}" = --bless ]; then
  cp "$out" "$here/outputs.txt"
  echo "wrote $here/outputs.txt ($n invocations)"
  exit 0
fi
if ! diff -u "$here/outputs.txt" "$out"; then
  echo "the tool's outputs differ from tests/tool/golden/outputs.txt (above); a change meant to show: $0 SMMVAR --bless"
  exit 1
fi
echo "$n invocations give the outputs of tests/tool/golden/outputs.txt"
