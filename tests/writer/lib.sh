# What the writer's tests share. Source it after setting `work` (a scratch folder) and `case`.
# shellcheck shell=bash
# shellcheck source=tests/support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"

# start_writer NAME OPTIONS...: a writer ($writer) reading the fifo $work/NAME.in, which is open
# for writing on fd 3 here; its standard error in $work/NAME.err, its pid in $pid.
start_writer() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "${writer:?}" "$@" <"$work/$name.in" 2>"$work/$name.err" &
  pid=$!
  started+=("$pid")
  exec 3>"$work/$name.in"
}

# mount_tmpfs DIR SIZE [OPTIONS]: a small filesystem of the test's own (OPTIONS: more of
# mount's, e.g. nr_inodes=8); the test fails if it cannot.
mount_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=0755${3:+,$3}" tapline-test "$1" 2>"$work/mount.out" ||
    fail "cannot mount a $2 tmpfs on $1 (the test needs root or CAP_SYS_ADMIN): $(cat "$work/mount.out")"
  mounts+=("$1")
}

# The writer's files in stream order, one a line: for a stretch that is both plain and
# compressed (a crash between the rename and the removal), the compressed one.
log_files() {
  local dir=$1 name stem previous=
  while IFS= read -r name; do
    stem=${name%%.*}
    [ "$stem" = "$previous" ] && continue # STEM.log.zst follows STEM.log: keep the latter
    previous=$stem
    if [ -e "$dir/$stem.log.zst" ]; then echo "$dir/$stem.log.zst"; else echo "$dir/$name"; fi
  done < <(find "$dir" -maxdepth 1 -regextype posix-extended \
    -regex '.*/[0-9]{8}T[0-9]{6}Z(_[0-9]{6})?\.log(\.zst)?' -printf '%f\n' | LC_ALL=C sort)
}

# The stream as one stretch holds it. Plain files are copied as they are: a stretch of the
# stream may begin like a compressed file of any kind.
read_file() {
  case $1 in
    *.zst) zstd -dcq -- "$1" ;;
    *) cat -- "$1" ;;
  esac
}

# The stream as the files in DIR hold it; compressed files a run at a time, for speed.
read_back() {
  local batch=() file
  while IFS= read -r file; do
    if [[ $file == *.zst ]]; then
      batch+=("$file")
    else
      [ "${#batch[@]}" -eq 0 ] || zstd -dcq -- "${batch[@]}"
      batch=()
      cat -- "$file"
    fi
  done < <(log_files "$1")
  [ "${#batch[@]}" -eq 0 ] || zstd -dcq -- "${batch[@]}"
}

# The sizes of the stretches, in stream order.
stretch_sizes() {
  log_files "$1" | while IFS= read -r file; do read_file "$file" | wc -c; done
}

# The simulator's figure NAME (delivered, overflow, arrived, ...) for port 0 from its summary.
sim_figure() {
  sed -n "s/^port 0:.*[ (]$2 \([0-9]*\).*/\1/p" "$1"
}
