#!/usr/bin/env bash
# Runs the live-session example against the simulated servers: builds the library and the
# example, starts `python3 -m wyq_sim` (TLS discovery server with a test CA, one data server)
# with a demo scenario that streams market data, answers the reference-data query and the
# playback, and drops the link once so the automatic re-login shows; then runs
# build/examples/wyq_live_session against its ports.
#
#   scripts/run-live-session.sh                 # 30 seconds
#   LIVE_SECONDS=0 scripts/run-live-session.sh  # until Ctrl-C (or: --seconds 0)
#   scripts/run-live-session.sh --print 5       # extra options go to the example
#   scripts/run-live-session.sh --help          # the example's options
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${WYQ_BUILD_DIR:-build}
LIVE_SECONDS=${LIVE_SECONDS:-30}
PYTHON=/usr/bin/python3  # Debian's interpreter owns python3-protobuf and python3-lz4

# The session length decides how long the simulator streams: --seconds among the options
# counts as LIVE_SECONDS. The example itself checks the value.
help=0
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  case ${args[i]} in
    -h | --help) help=1 ;;
    --seconds) if ((i + 1 < ${#args[@]})); then LIVE_SECONDS=${args[i + 1]}; fi ;;
  esac
done
if ((help == 0)) && ! [[ $LIVE_SECONDS =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "run-live-session: the session length must be a number of seconds, not '$LIVE_SECONDS'" >&2
  exit 2
fi

if [[ "${WYQ_SKIP_BUILD:-0}" != 1 ]]; then
  bash scripts/install-deps.sh
  # The build dir is shared with the tests: its test and benchmark settings stay as they are
  # (only the two targets below are built).
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # wyq_proto also generates the Python message classes the simulator uses.
  cmake --build "$BUILD" -j "$(nproc)" --target wyq_proto wyq_live_session
fi

if ((help == 1)); then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  echo
  echo "The example's options (host, port, certificates, user and password are set here):"
  exec "$BUILD/examples/wyq_live_session" --help
fi

WORK=$(mktemp -d)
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

# The demo scenario: ticks of four securities five times a second after each data-server
# login; the first login's stream ends with a dropped link (the client logs in again and
# re-subscribes by itself); reference data for the query; a playback of two parts.
"$PYTHON" - "$WORK/scenario.json" "$LIVE_SECONDS" <<'EOF'
import json, random, sys

path, seconds = sys.argv[1], float(sys.argv[2])
securities = [("600000.SH", "XSHG", 105200), ("600036.SH", "XSHG", 352100),
              ("601318.SH", "XSHG", 451800), ("000001.SZ", "XSHE", 112300)]
rng = random.Random(7)
prices = {sid: px for sid, _, px in securities}
volumes = {sid: 0 for sid, _, _ in securities}
clock = [93000000]

def tick(sid, source):
    prices[sid] = max(1000, prices[sid] + rng.randint(-3, 3) * 100)
    volumes[sid] += rng.randint(1, 50) * 100
    return {"marketDataType": "MD_TICK",
            "mdStock": {"TAZQSecurityID": sid, "securityIDSource": source,
                        "securityType": "StockType", "MDDate": 20240102, "MDTime": clock[0],
                        "LastPx": prices[sid], "TotalVolumeTrade": volumes[sid]}}

def stream(steps):
    actions = []
    for _ in range(steps):
        clock[0] += 200
        actions.append({"cmd": "push", "compressed": True,
                        "records": [tick(sid, src) for sid, src, _ in securities]})
        actions.append({"cmd": "sleep", "seconds": 0.2})
    return actions

# Each stream starts a second after the login, once the example has subscribed.
first_login = [{"cmd": "sleep", "seconds": 1}] + stream(50) + [{"cmd": "drop", "how": "reset"}]
later_logins = [{"cmd": "sleep", "seconds": 1}] + stream(int(5 * (seconds if seconds > 0 else 600)) + 50)

reference = [{"marketDataType": "MD_CONSTANT",
              "mdConstant": {"TAZQSecurityID": sid, "Symbol": sid.split(".")[0] + " demo",
                             "ListDate": "19991110", "Currency": "CNY",
                             "securityIDSource": src, "securityType": "StockType"}}
             for sid, src, _ in securities]
replay = [tick(sid, src) for sid, src, _ in securities[:2] for _ in range(3)]

scenario = {
    "login": {"script": [{"mode": "check", "after_login": first_login}],
              "after_login": later_logins},
    "query": {"parts": [{"records": reference, "compressed": True}]},
    "playback": {"mode": "accept", "tasks": [{"events": [
        {"status": {"taskStatus": "RUNNING", "replayPercent": 0}, "delay": 0.5},
        {"payload": {"records": replay[:3], "compressed": True, "serial": 1}, "delay": 0.5},
        {"payload": {"records": replay[3:], "compressed": True, "serial": 2, "finished": True},
         "delay": 0.5},
        {"status": {"taskStatus": "COMPLETED", "replayPercent": 100}, "delay": 0.2}]}]},
}
with open(path, "w") as f:
    json.dump(scenario, f)
EOF

# The simulator in a session of its own, so that Ctrl-C reaches only the example.
SETSID=$(command -v setsid || true)
MAX_SECONDS=$(( ${LIVE_SECONDS%.*} > 0 ? ${LIVE_SECONDS%.*} + 120 : 3600 ))
PYTHONPATH="$BUILD/python:tools" $SETSID "$PYTHON" -m wyq_sim \
  --scenario "$WORK/scenario.json" --user demo:demo-password --heartbeat-interval 1 \
  --stdin-watch off --max-seconds "$MAX_SECONDS" \
  </dev/null >"$WORK/ready.json" 2>"$WORK/simulator.log" &
SIM_PID=$!

for _ in $(seq 1 600); do  # certificates are made at start: allow up to a minute
  grep -q '"ready"' "$WORK/ready.json" 2>/dev/null && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "the simulator did not start:" >&2
    cat "$WORK/simulator.log" >&2
    exit 1
  fi
  sleep 0.1
done
read -r PORT CERTS < <("$PYTHON" -c 'import json,sys; r=json.loads(open(sys.argv[1]).readline()); print(r["discovery_port"], r["cert_dir"])' "$WORK/ready.json")
echo "simulator ready: discovery 127.0.0.1:$PORT (TLS), certificates in $CERTS"
if awk "BEGIN { exit !($LIVE_SECONDS == 0 || $LIVE_SECONDS > 12) }"; then
  echo "planned: about 11 s after the login the simulator breaks the link once; the library" \
       "logs that as errors, then logs in again and re-subscribes by itself"
fi

set +e
"$BUILD/examples/wyq_live_session" --host 127.0.0.1 --port "$PORT" --certs "$CERTS" \
  --user demo --password demo-password --ids 600000.SH,000001.SZ --segment 101:2 \
  --seconds "$LIVE_SECONDS" --log "$BUILD/wyq_live_session.log" "$@"
STATUS=$?
set -e
exit "$STATUS"
