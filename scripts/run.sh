#!/usr/bin/env bash
# Starts the service from the working directory. On the first run it writes the
# configuration file from config.example.yaml with a fresh random API key.
set -euo pipefail
binary=$1
config=${2:-config.yaml}

if [[ ! -e "$config" ]]; then
  key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  umask 077
  sed "s/REPLACE_WITH_API_KEY/$key/" config.example.yaml > "$config"
  echo "Created $config with a new API key: $key"
fi

exec "$binary" -config "$config"
