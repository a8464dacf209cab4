"""The scenario: every behaviour of the simulated servers, as one dict.

DEFAULT_SCENARIO lists every key with its default; a run's scenario is it with the
caller's dict deep-merged over it, and commands may merge more at any time.
"""

import copy

from . import crypto

MAX_WAIT = 120.0           # longest wait a command may ask for, seconds
MAX_SLEEP = 30.0           # longest sleep of a scripted action, seconds

DEFAULT_SCENARIO = {
    # Password cipher key (first 16 bytes used).
    "key": crypto.DEFAULT_KEY,
    # {"user": "password"}: passwords checked against it; None: any decipherable password.
    "users": None,
    # Accepted tokens besides those the discovery server issued; None: any non-empty token.
    "tokens": None,
    # True: no automatic frame at all (replies, heartbeats); commands still send.
    "silent": False,
    # True: each accepted connection's first bytes (up to 4, before any TLS handshake) go to
    # the events log as {"event": "first_bytes", "hex": ..}: "16.." starts a TLS handshake,
    # "5759513a" ("WYQ:") a plain frame.
    "record_first_bytes": False,
    # Accepting connections: "accept", "close" or "reset" right after accept, or
    # "refuse" (listener closed: connection refused). "script"/"refuse_first" as below.
    "connect": {"mode": "accept", "script": [], "refuse_first": 0, "refuse_mode": "reset"},
    # How frames are written: "normal", "split" (chunk bytes per write, default 1),
    # "drip" (default 16 bytes per write); "delay" seconds between writes.
    "send_style": {"mode": "normal"},
    # Data-server login. Modes: "check" (credentials), "accept", "refuse", "silent",
    # "close", "reset", "wrong_type" (a HEARTBEAT_RESPONSE), "no_payload" (a
    # LOGIN_RESPONSE without loginResponse), "no_body" (a server heartbeat).
    # "script": list of modes or {"mode":..., option: ...} used one per login first;
    # "refuse_first": N refuses the first N logins (counted over all data servers).
    # "token": carried by an accepted reply (None or "": none); it counts as issued, so
    # a later token login with it is accepted whatever "tokens" says.
    "login": {"mode": "check", "script": [], "refuse_first": 0, "error_code": 1001,
              "error_message": "login refused by wyq_sim", "trace_id": "wyq-sim-trace",
              "account": None, "token": None, "delay": 0, "after_login": []},
    # Discovery login: modes of "login" plus "sd_failure" (serviceDiscoveryResponse with
    # isSuccess false), "no_sd" (no serviceDiscoveryResponse), "empty_servers",
    # "empty_token". "servers": None lists every data server; or a list of ServerInfo
    # dicts. "unique_tokens": a fresh token per discovery login.
    "discovery": {"mode": "check", "script": [], "refuse_first": 0, "error_code": 1002,
                  "error_message": "discovery refused by wyq_sim", "token": "wyq-sim-token",
                  "unique_tokens": False, "servers": None,
                  "trace_id": "wyq-sim-discovery-trace", "delay": 0},
    # "interval": seconds between server heartbeats (class 1000, no body) on logged-in
    # data connections, 0 for none; "reply": answer HEARTBEAT_REQUEST with
    # HEARTBEAT_RESPONSE.
    "heartbeat": {"interval": 0, "reply": True},
    # Modes: "accept", "reject", "silent", "late" (accept after "delay", default 1 s),
    # "other_id" (accept under interactionId + "id_offset", default 1), "no_payload",
    # "no_body", "close", "reset". "stale_first": first answer the previous request's
    # id. "after_subscribe": actions after an accept.
    "subscribe": {"mode": "accept", "script": [], "refuse_first": 0, "error_code": 2001,
                  "error_message": "subscription refused by wyq_sim", "delay": 0,
                  "id_offset": 0, "stale_first": False, "after_subscribe": []},
    # Modes: "reply", "silent", "close", "reset". "parts": list of part descriptions
    # (records, serial, finished, success, compressed, total_number, error_code,
    # error_message, delay, id_offset, query_type, no_stream, no_payload,
    # stream_fault); None: one empty finished part. "order": indices of parts in
    # sending order.
    "query": {"mode": "reply", "script": [], "refuse_first": 0, "parts": None, "order": None,
              "query_type": None},
    # Modes: "accept", "reject", "control_accept", "control_reject", "no_payload",
    # "no_body", "silent", "close", "reset". After an accept each task's events go
    # out: "tasks": [{"task_id": (default: the request's), "events": [{"status": 14}
    # or {"status": {...PlaybackStatus}} or {"payload": {part description}}, ... "delay"}]}.
    # "interleave": round-robin over tasks.
    "playback": {"mode": "accept", "script": [], "refuse_first": 0, "error_code": 3001,
                 "error_message": "playback refused by wyq_sim", "current_replay_rate": 0,
                 "tasks": [], "interleave": False, "delay": 0, "push_always": False},
    # Per-server overrides: {"data1": {"connect": {"mode": "refuse"}}, "discovery": {...}}.
    "servers": {},
}

# The form "refuse_first" gives each section's first events.
REFUSE_MODE = {"login": "refuse", "discovery": "refuse", "subscribe": "reject",
               "query": "silent", "playback": "reject", "connect": None}


def deep_merge(base, patch):
    """Copy of `base` with `patch` merged in (dicts recursively, anything else replaced)."""
    out = copy.deepcopy(base)
    for key, value in (patch or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = deep_merge(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out


class CommandError(Exception):
    """A command or scripted mode that cannot be carried out."""
