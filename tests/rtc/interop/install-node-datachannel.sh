#!/bin/sh
# install-node-datachannel.sh PREFIX: installs the node-datachannel npm package (libdatachannel's
# Node binding, an interop and benchmark peer) into PREFIX once; later runs change nothing.
set -eu
prefix=$1
if [ -f "$prefix/node_modules/node-datachannel/package.json" ]; then
  exit 0
fi
mkdir -p "$prefix"
exec npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error node-datachannel@0.33.4
