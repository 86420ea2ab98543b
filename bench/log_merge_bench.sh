#!/usr/bin/env bash
# tapline-log over several folders, and --grep. Folders of parts as the writer leaves them (10 MiB
# of lines each, compressed, times beside them at the full rate of a 115200 line, a stamp every
# 100 ms); each source's clock a few milliseconds off the others', so that their lines interleave.
# The parts' data files are hard links to one compressed file: the sources cost their times on
# disk, not their data. Prints:
#  - the first byte of a one-hour window in the middle: one source against SOURCES merged;
#  - the peak memory of a merged read by number of sources, and of one source read whole against
#    a one-hour window of it (memory must follow the sources, not the data);
#  - --grep over one folder against `zstd -dc | grep -a` of the same files, side by side.
# Usage: log_merge_bench.sh TAPLINE_LOG [SOURCES [PARTS]]   (defaults 16 and 103: 1 GiB each)
set -euo pipefail
reader=$1
sources=${2:-16}
parts=${3:-103}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=6200 # bytes a second at 115200 baud
head -c $((10 * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 >"$work/data"
part_bytes=$(stat -c %s "$work/data")
zstd -q -1 --check "$work/data" -o "$work/data.zst"
part_seconds=$((part_bytes / rate))
start=1767225600

# make_folder DIR PARTS SKEW_MS: PARTS parts one after the other from 2026-01-01T00:00:00Z, the
# stamps SKEW_MS later.
make_folder() {
  mkdir -p "$1"
  python3 - "$1" "$2" "$3" "$work/data.zst" "$part_bytes" "$part_seconds" "$start" <<'PY'
import os, subprocess, sys, time
folder, parts, skew, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
size, span, start = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
per_stamp = size // (span * 10)
record = open(os.path.join(folder, ".tapline-writer.parts"), "w")  # the writer's record
for i in range(parts):
    t = start + i * span
    stem = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
    record.write(f"+{stem}\n")
    os.link(data, os.path.join(folder, stem + ".log.zst"))
    stamps, left, ms = [], size, t * 1000 + skew
    while left > 0:
        n = min(per_stamp, left)
        stamps.append(f"{ms} {n}\n")
        left -= n
        ms += 100
    text = "".join(stamps).encode()
    with open(os.path.join(folder, stem + ".times.zst"), "wb") as out:
        out.write(subprocess.run(["zstd", "-q", "-1", "-c"], input=text, stdout=subprocess.PIPE, check=True).stdout)
PY
}

# first_byte ARGS...: seconds until the reader's first byte of output.
first_byte() {
  python3 - "$reader" "$@" <<'PY'
import subprocess, sys, time
began = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
p.stdout.read(1)
print(f"{time.monotonic() - began:.3f}")
p.kill()
PY
}

# peak_kib ARGS...: the reader's peak resident memory, its output thrown away.
peak_kib() {
  /usr/bin/time -f %M "$reader" "$@" 2>&1 >/dev/null | tail -n 1
}

for ((i = 0; i < sources; i++)); do
  make_folder "$work/root/src$(printf %02d "$i")" "$parts" $((i * 7))
done
stream_mib=$((parts * part_bytes / 1048576))
echo "== $sources sources of $parts parts, $stream_mib MiB of stream each"

middle=$((start + parts * part_seconds / 2))
window=(--since "@$middle" --until "@$((middle + 3600))")
one=() merged=()
for _ in 1 2 3 4 5; do
  one+=("$(first_byte "${window[@]}" "$work/root/src00")")
  merged+=("$(first_byte "${window[@]}" --root "$work/root" --all -t)")
done
echo "one-hour window, first byte: one source ${one[*]} s; $sources merged ${merged[*]} s"

echo "== peak memory (KiB)"
for count in 1 4 "$sources"; do
  names=()
  for ((i = 0; i < count; i++)); do names+=("src$(printf %02d "$i")"); done
  echo "one-hour window, $count merged -t: $(peak_kib "${window[@]}" --root "$work/root" -t "${names[@]}")"
done
echo "one source whole ($stream_mib MiB), through the merge (--output=json): $(peak_kib --root "$work/root" src00 --output=json)"
echo "one source, one-hour window, through the merge (--output=json): $(peak_kib "${window[@]}" --root "$work/root" src00 --output=json)"

echo "== --grep over one folder of $stream_mib MiB, against zstd -dc | grep -a (3 rounds)"
files=("$work"/root/src00/*.log.zst)
for pattern in 'Q[0-9]Zx' 'abc'; do
  for round in 1 2 3; do
    t0=$(date +%s.%N)
    ours=$("$reader" "$work/root/src00" -g "$pattern" | wc -l)
    t1=$(date +%s.%N)
    theirs=$(zstd -dcq "${files[@]}" | { grep -a -E "$pattern" || true; } | wc -l)
    t2=$(date +%s.%N)
    [ "$ours" = "$theirs" ] || echo "different lines: $ours against $theirs"
    echo "'$pattern' round $round: tapline-log -g $(echo "$t1 - $t0" | bc) s, zstd -dc | grep -a $(echo "$t2 - $t1" | bc) s ($ours lines)"
  done
done
