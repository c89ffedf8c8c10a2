#!/bin/sh
# Runs a command in a network namespace of its own with the loopback device
# up: a test there can hold or serve the language-model server's fixed port
# without meeting any other test or program on the machine.
#   in_private_network.sh <program> [arguments...]
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in_private_network "$@"
