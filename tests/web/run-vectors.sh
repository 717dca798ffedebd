#!/bin/sh
# run-vectors.sh WEB_VECTORS OUTDIR: writes the decoder test vectors, with the screen corpus when
# it can be found (ORLITH_CORPUS, else ../shared/corpus beside the source tree).
set -eu
if [ -z "${ORLITH_CORPUS:-}" ] && [ -n "${ORLITH_SOURCE_DIR:-}" ] && [ -d "$ORLITH_SOURCE_DIR/../shared/corpus" ]; then
  ORLITH_CORPUS=$ORLITH_SOURCE_DIR/../shared/corpus
  export ORLITH_CORPUS
fi
rm -rf "$2"
exec "$1" "$2"
