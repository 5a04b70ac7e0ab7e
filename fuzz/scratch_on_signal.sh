#!/usr/bin/env bash
# A fuzz target whose inputs go through a scratch folder, stopped as a user stops
# it (Ctrl-C, SIGINT) or as a job runner does (SIGTERM), leaves no folder behind.
#
#   scratch_on_signal.sh PROGRAM STEM    (the folder: /dev/shm or /tmp, vor-fuzz-STEM-PID)
set -u
program=$1 stem=$2
work=$(mktemp -d /tmp/vor-scratch-signal.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Jobs of their own: a background job without job control would ignore SIGINT.
set -m
failed=0
for sig in INT TERM; do
  mkdir "$work/corpus-$sig"
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    "$program" -max_total_time=300 "$work/corpus-$sig" >"$work/log-$sig" 2>&1 &
  pid=$!
  folder=
  # The folder comes with the first input.
  for _ in $(seq 1200); do
    for root in /dev/shm /tmp; do
      if [ -d "$root/vor-fuzz-$stem-$pid" ]; then folder=$root/vor-fuzz-$stem-$pid; fi
    done
    if [ -n "$folder" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$folder" ]; then
    echo "SIG$sig: $program made no folder vor-fuzz-$stem-$pid"
    cat "$work/log-$sig"
    kill -KILL "$pid" 2>/dev/null
    failed=1
    continue
  fi
  kill -"$sig" "$pid"
  wait "$pid"
  if [ -e "$folder" ]; then
    echo "SIG$sig: $folder left behind"
    rm -rf "$folder"
    failed=1
  else
    echo "SIG$sig: the folder went with the run"
  fi
done
exit $failed
