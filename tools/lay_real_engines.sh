#!/bin/sh
# usage: lay_real_engines.sh REAL_DIR ENGINES_DIR
# Copies each real program of REAL_DIR into its place in the engines tree
# (replacing a stand-in), when it is there and differs; nothing otherwise.
set -eu
real="$1"
engines="$2"
lay() {  # program, destination folder
  [ -x "$real/$1" ] || return 0
  mkdir -p "$2"
  if ! cmp -s "$real/$1" "$2/$1"; then
    cp "$real/$1" "$2/$1.part"
    mv "$2/$1.part" "$2/$1"
  fi
}
lay whisper-cli "$engines/whisper"
lay whisper-cli "$engines/cuda"
lay llama-server "$engines"
lay llama-completion "$engines"
