#!/usr/bin/env bash
# The machine's own sha1sum on 256 MiB, the reference for the hashing
# benchmark (the digest does not depend on what the bytes are).
set -euo pipefail
file=$(mktemp)
trap 'rm -f "$file"' EXIT
head -c $((256 << 20)) /dev/urandom > "$file"
sha1sum "$file" > /dev/null # warm the page cache
start=$(date +%s.%N)
for _ in 1 2 3; do sha1sum "$file" > /dev/null; done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "sha1sum: %.0f MiB/s (256 MiB, 3 runs; content_hash_bench compares on 1 GiB itself)\n", 3 * 256 / (e - s) }'
