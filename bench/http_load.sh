#!/usr/bin/env bash
# Keep-alive load over loopback with wrk against bench_http_wrk_server.
# Usage: bench/http_load.sh [seconds=10] [connections=64] [threads=2]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${1:-10}; conns=${2:-64}; threads=${3:-2}
bin=build/bench/bench/bench_http_wrk_server
if [ ! -x "$bin" ]; then
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
  cmake --build build/bench -j "${JOBS:-3}" --target bench_http_wrk_server
fi
portfile=$(mktemp)
"$bin" 127.0.0.1:0 >"$portfile" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$portfile"' EXIT
for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
port=$(head -n1 "$portfile")
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/json"
