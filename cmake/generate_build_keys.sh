#!/usr/bin/env bash
# Makes the build's own relay certificates and release signing keys, once per build tree.
# Usage: generate_build_keys.sh OUT_DIR
# Writes relay-primary.{crt,key}, relay-backup.{crt,key}, release-primary.{pub,key},
# release-backup.{pub,key}. Existing files are kept so a reconfigure does not change the pins.
set -euo pipefail
out=$1
mkdir -p "$out"
umask 077
for which in primary backup; do
  if [ ! -s "$out/relay-$which.crt" ] || [ ! -s "$out/relay-$which.key" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$out/relay-$which.key" -out "$out/relay-$which.crt" -days 3650 \
      -subj "/CN=tevla relay $which" \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" >/dev/null 2>&1
  fi
  if [ ! -s "$out/release-$which.pub" ] || [ ! -s "$out/release-$which.key" ]; then
    rm -f "$out/release-$which.pub" "$out/release-$which.key"
    minisign -G -W -p "$out/release-$which.pub" -s "$out/release-$which.key" >/dev/null
  fi
done
chmod 644 "$out"/*.crt "$out"/*.pub
