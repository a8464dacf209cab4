"""wyq_sim: simulated discovery and data servers speaking the gateway wire protocol.

Test infrastructure: a real peer for the client library's tests and examples, on
127.0.0.1 only, written from the frame layout and the protocol messages.

Python face::

    from wyq_sim import Simulator
    with Simulator(data_servers=1, scenario={"users": {"alice": "pw"}}) as sim:
        ... connect to sim.data_ports[0] / sim.discovery_port (TLS) ...
        sim.wait_frames(type="LOGIN_REQUEST")
        sim.push([{"marketDataType": "MD_TICK"}], compressed=True)
        sim.command({"cmd": "drop", "how": "reset"})

Command line face: `python3 -m wyq_sim --help` (see cli.py); the control channel
takes the same command objects as `Simulator.command`.

Commands (JSON objects; "conn" picks one connection, "server" one server; without
them a command goes to every logged-in data connection):

    ping, status, stop
    set            {"scenario": {...patch}, "server": name|null}   deep-merged
    login_policy   {"mode": .., "refuse_first": .., ..., "discovery": bool}
    get_scenario   {"server": name|null}
    received       {"since", "server", "type", "conn", "raw": bool} -> frames
    events / sent  {"since", ...filters} -> entries
    wait           {"log": "received"|"events"|"sent", "count", "timeout", "since",
                    ...key: value filters} -> entries, ok false on time-out
    clear
    push           {"records": [record], "repeat", "form": "stream"|"single",
                    "batch_size", "compressed", "stream_fault", "interaction_id",
                    "coalesce", "style"}
    heartbeat      {"count"}                 server heartbeat frames now
    general_error  {"code", "message", "interaction_id"}
    send           {"body": MessageBody JSON|null, "classification", "trace_id",
                    envelope overrides: "mark", "version", "check_code",
                    "total_length", "header_length"}
    query_reply    {"interaction_id", "parts", "order", "query_type"}
    playback_push  {"task_id", "tasks", "interleave", "interaction_id"}
    silent         {"on": bool}
    drop           {"how": "close"|"reset"|"shutdown_write"}
    listen         {"server", "mode": "accept"|"refuse"|"close"|"reset"}
    inject         {"fault", "value", "at", "then": "close"|"reset"|"none",
                    "count", "coalesce", "style", "frame": {"record"|"heartbeat"|"body"}}
    blast          {"records_per_frame", "frames", "seconds", "compressed",
                    "form", "record", "wait", "rate", "send_log"} -> send-rate figures
    blast_status   {"job"}
    faults         {"seed", "count", "seconds", "kinds", "gap": [min, max],
                    "silence_seconds", "cut_then", "subscriptions", "records", "push_every",
                    "server"} -> {"seed"}: random faults while a client stays
                    logged in (see faults.py)
    faults_status  -> {"state", "seed", "injected", "counts", "faults", "pushed_records"}
    faults_stop

Faults for inject: garbage (bytes_hex or value x 4 bytes), mark, version,
check_code, total_length (value), header_length, bad_header, bad_body,
invalid_utf8 ("where": body|header), cut (send the first "at" bytes).

Record descriptions: see proto.market_data_bytes.
"""

from .codec import encode_frame, parse_frame  # noqa: F401
from .crypto import decode_password, encode_password  # noqa: F401
from .server import DEFAULT_SCENARIO, CommandError, Simulator  # noqa: F401
