#!/bin/sh
# Resident memory of the client under fifty 50 MB answers from a loopback server: bounded (the
# product), sequential and from 5 threads, and read whole for comparison.
# Usage: bench/api_client/answer_rss.sh [build dir, default build]
set -eu
build=${1:-build}
ninja -C "$build" answer_rss >/dev/null
bin="$build/bench/api_client/answer_rss"
"$bin" 50 1
"$bin" 50 5
"$bin" 50 1 unbounded
"$bin" 50 5 unbounded
