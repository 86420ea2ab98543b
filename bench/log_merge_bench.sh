#!/usr/bin/env bash
# tapline-log over several folders, and --grep. Folders of parts as the writer leaves them (see
# log_common.sh), each source's clock a few milliseconds off the others', so that their lines
# interleave; the parts' data files are hard links to one compressed file: the sources cost their
# times on disk, not their data. Prints:
#  - the first byte of a one-hour window in the middle, one source and SOURCES merged side by
#    side, run after run, and their ratio; then the same with the times files as an older writer
#    left them (without their span, so read through to choose the window's parts);
#  - the peak memory of a merged read by number of sources, and of one source read whole against
#    a one-hour window of it (memory must follow the sources, not the data);
#  - --grep over one folder against `zstd -dc | grep -a` of the same files, side by side (not
#    with GREP=no).
# Usage: log_merge_bench.sh TAPLINE_LOG [SOURCES [PARTS]]   (defaults 16 and 103: 1 GiB each)
set -euo pipefail
reader=$1
sources=${2:-16}
parts=${3:-103}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/log_common.sh
. "$(dirname "$0")/log_common.sh"
make_part
for ((i = 0; i < sources; i++)); do
  make_folder "$work/root/src$(printf %02d "$i")" "$parts" $((i * 7))
done
stream_mib=$((parts * part_bytes / 1048576))
echo "== $sources sources of $parts parts, $stream_mib MiB of stream each"

middle=$((start + parts * part_seconds / 2))
window=(--since "@$middle" --until "@$((middle + 3600))")

# side_by_side: five runs of the window's first byte, one source then all merged, and the ratio
# of their medians.
side_by_side() {
  local one merged
  one=() merged=()
  echo "run  one source  $sources merged  ratio"
  for run in 1 2 3 4 5; do
    one+=("$(first_byte "${window[@]}" "$work/root/src00")")
    merged+=("$(first_byte "${window[@]}" --root "$work/root" --all -t)")
    echo "$run    ${one[-1]} s     ${merged[-1]} s      $(echo "scale=2; ${merged[-1]} / ${one[-1]}" | bc)"
  done
  local m1 m2
  m1=$(printf '%s\n' "${one[@]}" | sort -n | sed -n 3p)
  m2=$(printf '%s\n' "${merged[@]}" | sort -n | sed -n 3p)
  echo "median ${m1} s     ${m2} s      $(echo "scale=2; $m2 / $m1" | bc)"
}

echo "== one-hour window, first byte"
side_by_side

echo "== peak memory (KiB)"
for count in 1 4 "$sources"; do
  names=()
  for ((i = 0; i < count; i++)); do names+=("src$(printf %02d "$i")"); done
  echo "one-hour window, $count merged -t: $(peak_kib "${window[@]}" --root "$work/root" -t "${names[@]}")"
done
echo "all $sources merged whole ($((sources * stream_mib)) MiB), -t: $(peak_kib --root "$work/root" --all -t)"
echo "one source whole ($stream_mib MiB), through the merge (--output=json): $(peak_kib --root "$work/root" src00 --output=json)"
echo "one source, one-hour window, through the merge (--output=json): $(peak_kib "${window[@]}" --root "$work/root" src00 --output=json)"

echo "== one-hour window, first byte, the times files as an older writer left them (no span)"
drop_spans "$work/root"
side_by_side

[ "${GREP:-yes}" != no ] || exit 0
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
