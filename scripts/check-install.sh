#!/usr/bin/env bash
# Proves an installed copy of the library usable: installs a build into a temporary prefix,
# builds the consumer program of tests/install twice (CMake find_package, and a plain g++ line
# with pkg-config), runs both against the simulated data server (log in, subscribe, receive a
# record), and imports the Python module from the prefix. The temporary folder is removed at
# the end, whatever the outcome.
#
#   scripts/check-install.sh <build dir> [python]    # "python": the module must be installed too
set -euo pipefail

SOURCE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: check-install.sh <build dir> [python]}" && pwd)
WANT_PYTHON=${2:-}
PYTHON=/usr/bin/python3  # Debian's interpreter owns python3-protobuf and python3-lz4
WAIT_SECONDS=30          # for a record to reach a consumer

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wyq-install-check.XXXXXX")
PREFIX=$WORK/prefix
SIM_PID=""
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  if [[ -n "$SIM_PID" ]] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "install failed"; }
LIBDIR=$PREFIX/lib
for lib in wyq_gateway_client wyq_query_client; do
  [[ -f $LIBDIR/lib$lib.so.3.2.14 && -L $LIBDIR/lib$lib.so.3 && -L $LIBDIR/lib$lib.so ]] ||
    fail "lib$lib.so, .so.3 and .so.3.2.14 are not all installed"
  readelf -d "$LIBDIR/lib$lib.so.3.2.14" | grep -q "SONAME.*\[lib$lib.so.3\]" || fail "lib$lib: wrong SONAME"
  readelf -d "$LIBDIR/lib$lib.so.3.2.14" | grep -q 'RUNPATH.*\[\$ORIGIN' || fail "lib$lib: no RUNPATH \$ORIGIN"
done
[[ ! -e $PREFIX/include/wyq_gateway_client/base_utilities.h ]] || fail "an internal header is installed"

echo "== consumer built with find_package"
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$SOURCE/tests/install/cmake_consumer" -B "$WORK/cmake_consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$PREFIX" "${LAUNCHER[@]}" >"$WORK/consumer.log" 2>&1 &&
  cmake --build "$WORK/cmake_consumer" >>"$WORK/consumer.log" 2>&1 ||
  { cat "$WORK/consumer.log"; fail "the find_package consumer does not build"; }

echo "== consumer built with pkg-config"
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
read -ra PC_FLAGS < <(pkg-config --cflags --libs wyq_gateway_client)
g++ -O1 -o "$WORK/pkgconfig_consumer" "$SOURCE/tests/install/consumer.cpp" "${PC_FLAGS[@]}" \
  "-Wl,-rpath,$LIBDIR" || fail "the pkg-config consumer does not build"

echo "== simulated data server"
# Every login is answered by ticks of the subscribed security, four a second for 20 seconds.
SCENARIO='{"login": {"after_login": ['
for i in $(seq 1 80); do
  SCENARIO+='{"cmd": "push", "records": [{"marketDataType": "MD_TICK", "mdStock": {"TAZQSecurityID": "600000.SH", "LastPx": 1000}}]}, {"cmd": "sleep", "seconds": 0.25}'
  ((i < 80)) && SCENARIO+=', '
done
SCENARIO+=']}}'
PYTHONPATH="$BUILD/python:$SOURCE/tools" "$PYTHON" -m wyq_sim --no-discovery \
  --user demo:demo-password --scenario "$SCENARIO" --stdin-watch off --max-seconds 300 \
  </dev/null >"$WORK/ready.json" 2>"$WORK/simulator.log" &
SIM_PID=$!
for _ in $(seq 1 600); do  # certificates are made at start: allow up to a minute
  grep -q '"ready"' "$WORK/ready.json" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/simulator.log" >&2; fail "the simulator did not start"; }
  sleep 0.1
done
PORT=$("$PYTHON" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["data_ports"][0])' "$WORK/ready.json")

for consumer in "$WORK/cmake_consumer/wyq_cmake_consumer" "$WORK/pkgconfig_consumer"; do
  echo "== run $(basename "$consumer")"
  (cd "$WORK" && timeout 120 "$consumer" 127.0.0.1 "$PORT" demo demo-password "$WAIT_SECONDS") ||
    fail "$(basename "$consumer") failed"
done

MODULE_DIR=$PREFIX/lib/python3/dist-packages
if [[ -f $MODULE_DIR/wyq_gateway_client.py ]]; then
  echo "== Python module from $MODULE_DIR"
  (cd "$WORK" && PYTHONPATH=$MODULE_DIR timeout 60 "$PYTHON" -c '
import wyq_gateway_client as m
print("imported", m.__file__, "version", m.python_get_version())
') || fail "the installed Python module does not import"
elif [[ $WANT_PYTHON == python ]]; then
  fail "the Python module is not installed"
fi
echo "check-install: all good"
