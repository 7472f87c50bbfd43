#!/usr/bin/env bash
# The cost of going through distcc on one machine: a generated C project built with make -j on
# CORES cores, against the same build through 1, 2 and 4 local distccd, each pinned (taskset) to
# CORES/N cores of its own, with make and the distcc clients on the same CORES cores.
# Usage: bench/bench_compilefarm.sh [FILES] [CORES] [RUNS]   (defaults 64 8 3)
# Prints best and median wall time per set-up and the ratio to plain make; leaves nothing behind.
set -euo pipefail
files=${1:-64}
cores=${2:-8}
runs=${3:-3}
for tool in distcc distccd taskset make cc; do
    command -v "$tool" > /dev/null || { echo "bench_compilefarm: $tool is missing (scripts/setup installs distcc)"; exit 1; }
done
available=$(nproc)
if [ "$cores" -gt "$available" ]; then
    echo "bench_compilefarm: $cores cores asked for, $available available"
    exit 1
fi
last=$((cores - 1))
work=$(mktemp -d /tmp/bench-compilefarm-XXXXXX)
chmod 0777 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    # distccd's preforked children end about a second after their parent.
    for _ in $(seq 50); do
        pgrep -f "distccd .*--log-file $work/" > /dev/null || break
        sleep 0.1
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Each file: enough code for a compile of a few tenths of a second at -O2.
mkdir "$work/src"
for i in $(seq 1 "$files"); do
    {
        echo "#include <stdio.h>"
        echo "#include <string.h>"
        for j in $(seq 1 60); do
            echo "static int g${j}(const char* s, int n) { int h = $j; for (int k = 0; k < n; ++k) h = h * 31 + s[k % (int)strlen(s)] + ($i ^ k); return h; }"
        done
        printf 'int f%d(const char* s) { return 0' "$i"
        for j in $(seq 1 60); do printf ' + g%d(s, %d)' "$j" "$j"; done
        echo '; }'
    } > "$work/src/f$i.c"
done
cat > "$work/src/Makefile" << 'EOF'
OBJS := $(patsubst %.c,%.o,$(wildcard *.c))
all: $(OBJS)
%.o: %.c
	cc -O2 -c $< -o $@
EOF

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Seconds of one clean build: "$@" runs make.
time_build() {
    rm -f "$work"/src/*.o
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

# "best median" of $runs builds.
measure() {
    local times=()
    for _ in $(seq "$runs"); do times+=("$(time_build "$@")"); done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.2f %.2f\n", t[1], t[int((NR + 1) / 2)] }'
}

echo "bench_compilefarm: $files files, $cores cores (0-$last), $runs runs each, $(distcc --version | head -1)"
read -r make_best make_median < <(measure taskset -c "0-$last" make -C "$work/src" -j"$cores")
printf '%-34s best %6.2f s  median %6.2f s\n' "make -j$cores" "$make_best" "$make_median"

for daemons in 1 2 4; do
    if [ $((cores % daemons)) -ne 0 ]; then continue; fi
    share=$((cores / daemons))
    hosts=""
    pids=()
    for d in $(seq 0 $((daemons - 1))); do
        port=$(free_port)
        first=$((d * share))
        log="$work/distccd-$port.log"
        touch "$log"
        chmod 0666 "$log"
        taskset -c "$first-$((first + share - 1))" distccd --daemon --no-detach --allow 127.0.0.1 \
            --listen 127.0.0.1 --port "$port" --jobs "$share" --log-file "$log" &
        pids+=($!)
        hosts+="127.0.0.1:$port/$share "
        for _ in $(seq 100); do
            (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
            sleep 0.05
        done
    done
    mkdir -p "$work/dd"
    read -r best median < <(measure env PATH="/usr/lib/distcc:$PATH" DISTCC_HOSTS="$hosts" DISTCC_DIR="$work/dd" \
        DISTCC_FALLBACK=1 taskset -c "0-$last" make -C "$work/src" -j"$cores")
    jobs=$(cat "$work"/distccd-*.log | grep -c COMPILE_OK || true)
    ratio=$(echo "scale=3; $median / $make_median" | bc)
    printf '%-34s best %6.2f s  median %6.2f s  %.2fx make  (%d jobs on the daemons in all runs)\n' \
        "distcc, $daemons distccd x $share cores" "$best" "$median" "$ratio" "$jobs"
    for pid in "${pids[@]}"; do kill "$pid"; done
    for _ in $(seq 50); do
        pgrep -f "distccd .*--log-file $work/" > /dev/null || break
        sleep 0.1
    done
    pids=()
    rm -f "$work"/distccd-*.log
done
