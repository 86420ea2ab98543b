#!/usr/bin/env bash
# Sourced by the tapline-log benchmarks: folders of parts as the writer leaves them (10 MiB of
# lines each, compressed as it compresses them, their times beside them at the full rate of a 115200 line, a stamp every
# 100 ms, each times file ending with its span as the writer's compressor ends it), and the
# reader's timings. Needs $reader (the tapline-log to time) and $work (a scratch folder).
# shellcheck disable=SC2154 # $reader and $work are the including script's

rate=6200 # bytes a second at 115200 baud
start=1767225600 # 2026-01-01T00:00:00Z: the first part's start

# make_part: one part's data, plain and compressed ($work/data, $work/data.zst); sets part_bytes
# and part_seconds.
make_part() {
  head -c $((10 * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 >"$work/data"
  part_bytes=$(stat -c %s "$work/data")
  zstd -q -1 --zstd=wlog=16 --check "$work/data" -o "$work/data.zst" # as the writer compresses
  part_seconds=$((part_bytes / rate))
}

# make_folder DIR PARTS [SKEW_MS [link|copy]]: PARTS parts one after the other from $start, in
# the writer's record, the stamps SKEW_MS late (default 0); each data file a hard link to
# $work/data.zst (default: the folders cost only their times on disk) or a copy of it.
make_folder() {
  mkdir -p "$1"
  python3 - "$1" "$2" "${3:-0}" "${4:-link}" "$work/data.zst" "$part_bytes" "$part_seconds" \
    "$start" <<'PY'
import os, shutil, struct, subprocess, sys, time
folder, parts, skew, how, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
size, span, start = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
per_stamp = size // (span * 10)
record = open(os.path.join(folder, ".tapline-writer.parts"), "w")  # the writer's record
for i in range(parts):
    t = start + i * span
    stem = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
    record.write(f"+{stem}\n")
    (os.link if how == "link" else shutil.copyfile)(data, os.path.join(folder, stem + ".log.zst"))
    stamps, left, ms = [], size, t * 1000 + skew
    while left > 0:
        n = min(per_stamp, left)
        stamps.append(f"{ms} {n}\n")
        left -= n
        ms += 100
    text = "".join(stamps).encode()
    first, last = int(stamps[0].split()[0]), int(stamps[-1].split()[0])
    # The span frame (a zstd skippable frame) the writer's compressor ends a times file with:
    # first, last, earliest and latest time.
    frame = struct.pack("<II8sqqqq", 0x184D2A5E, 40, b"tapspan1", first, last, first, last)
    # Compressed from a file, as the writer does, so that the frame says its size.
    plain = os.path.join(folder, stem + ".times")
    with open(plain, "wb") as out:
        out.write(text)
    with open(plain + ".zst", "wb") as out:
        out.write(subprocess.run(["zstd", "-q", "-1", "--zstd=wlog=16", "--check", "-c", plain],
                                 stdout=subprocess.PIPE, check=True).stdout)
        out.write(frame)
    os.unlink(plain)
PY
}

# drop_spans DIR...: the times files as an older writer left them, without their span.
drop_spans() {
  find "$@" -name '*.times.zst' -exec truncate -s -48 {} +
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

# peak_kib ARGS...: the reader's peak resident memory in KiB, its output thrown away.
peak_kib() {
  /usr/bin/time -f %M "$reader" "$@" 2>&1 >/dev/null | tail -n 1
}
