"""Builders of the frames the simulated servers send.

Each builder returns frame bytes (header + body inside the envelope).  Market-data
batches are built from record descriptions (see proto.market_data_bytes) and compressed as
one LZ4 block of the serialized MarketDataList, without size prefix.
"""

import itertools
import threading
import time

import lz4.block
from google.protobuf import json_format

from . import codec, proto

SENDER_ID = "wyq_sim"
_ids = itertools.count(1)
_ids_lock = threading.Lock()

# Classification a server puts into the header of each reply kind: the class of
# the exchange the reply belongs to.
REPLY_CLASSIFICATION = {
    "HEARTBEAT_RESPONSE": 1001,
    "LOGIN_RESPONSE": 1001,
    "GENERAL_ERROR_MESSAGE": 1001,
    "MD_SUBSCRIBE_RESPONSE": 2001,
    "PUSH_MARKET_DATA": 2001,
    "PUSH_MARKET_DATA_STREAM": 2001,
    "PLAYBACK_RESPONSE": 2002,
    "PLAYBACK_CONTROL_RESPONSE": 2002,
    "PLAYBACK_STATUS": 2002,
    "PLAYBACK_PAYLOAD": 2002,
    "MD_QUERY_RESPONSE": 2003,
}


def now_ms():
    return int(time.time() * 1000)


def header(classification, trace_id=""):
    with _ids_lock:
        message_id = next(_ids)
    return proto.MessageHeader(appType=codec.APP_TYPE, messageClassification=classification,
                               messageId=message_id, sendingTime=now_ms(),
                               senderId=SENDER_ID, traceId=trace_id)


def body(type_name, interaction_id=0, **payload):
    message = proto.MessageBody(type=proto.type_number(type_name), interactionId=interaction_id)
    for field, value in payload.items():
        getattr(message, field).CopyFrom(value)
    return message


def frame(type_name, interaction_id=0, trace_id="", classification=None, **payload):
    """A well-formed frame of one message kind with the given payload field(s)."""
    cls = classification if classification is not None else REPLY_CLASSIFICATION.get(type_name, 1001)
    return codec.encode_frame(header(cls, trace_id), body(type_name, interaction_id, **payload))


def heartbeat_frame():
    """The server heartbeat: classification 1000, no body."""
    return codec.encode_frame(header(codec.HEARTBEAT_CLASS), None)


def error_context(code, message):
    return proto.NembrixErrorContext(errorCode=int(code), message=str(message))


# ---------------------------------------------------------------------------
# Login.

def login_response(interaction_id, success, *, code=0, message="", token="", trace_id="",
                   account=None, discovery=None):
    """LOGIN_RESPONSE frame.

    discovery: None (no serviceDiscoveryResponse) or {"success": bool, "servers": [dict]}
    with ServerInfo fields by name (ip, port, ...).
    """
    response = proto.LoginResponse(isSuccess=bool(success), token=token)
    if code or message:
        response.errorContext.CopyFrom(error_context(code, message))
    if account:
        json_format.ParseDict(account, response.accountInfo)
    if discovery is not None:
        sd = response.serviceDiscoveryResponse
        sd.isSuccess = bool(discovery.get("success", True))
        for server in discovery.get("servers", []):
            json_format.ParseDict(server, sd.servers.add())
        # Presence even when empty: the reply must carry the message.
        sd.SetInParent()
    return frame("LOGIN_RESPONSE", interaction_id, trace_id, loginResponse=response)


# ---------------------------------------------------------------------------
# Market data.

def stream(records=(), *, compressed=True, serial=0, total_number=0, finished=False, fault=None):
    """MarketDataStream message.

    fault (compressed streams only): "empty_data", "zero_length", "negative_length",
    "truncated", "length_short", "length_long", "bad_list", "with_list", and
    "unknown_field" (a field MarketDataList does not declare is appended to the list
    bytes: an empty list then still has a positive original length).
    """
    out = proto.MarketDataStream(totalNumber=int(total_number), serial=int(serial),
                                 isFinished=bool(finished))
    list_bytes = proto.market_data_list_bytes(records)
    if not compressed:
        out.marketDataList.ParseFromString(list_bytes)
        out.marketDataList.SetInParent()
        return out
    if fault == "bad_list":
        list_bytes = b"\xff" * max(8, len(list_bytes))
    elif fault == "unknown_field":
        list_bytes += proto.encode_key(15, 0) + proto.encode_varint(0)
    block = lz4.block.compress(list_bytes, store_size=False)
    original = len(list_bytes)
    if fault == "empty_data":
        block = b""
    elif fault == "zero_length":
        original = 0
    elif fault == "negative_length":
        original = -1
    elif fault == "truncated":
        block = block[:max(1, len(block) // 2)]
    elif fault == "length_short":
        original -= 1
    elif fault == "length_long":
        original += 1
    elif fault == "with_list":
        out.marketDataList.ParseFromString(list_bytes)
    elif fault not in (None, "bad_list", "unknown_field"):
        raise ValueError("unknown stream fault %r" % fault)
    out.isCompressed = True
    out.originalLength = original
    out.compressedData = block
    return out


def push_single_frame(record, interaction_id=0):
    """PUSH_MARKET_DATA frame; the record's bytes are carried as they are."""
    raw_body = (proto.encode_key(1, 0) + proto.encode_varint(proto.type_number("PUSH_MARKET_DATA"))
                + (proto.encode_key(2, 0) + proto.encode_varint(interaction_id) if interaction_id else b"")
                + proto.encode_len_field(20, proto.market_data_bytes(record)))
    return codec.encode_frame(header(REPLY_CLASSIFICATION["PUSH_MARKET_DATA"]), raw_body)


def push_stream_frame(records, *, compressed=True, fault=None, interaction_id=0,
                      serial=0, total_number=0, finished=False):
    """PUSH_MARKET_DATA_STREAM frame with one batch."""
    s = stream(records, compressed=compressed, fault=fault, serial=serial,
               total_number=total_number, finished=finished)
    return frame("PUSH_MARKET_DATA_STREAM", interaction_id, pushMarketDataStream=s)


def general_error_frame(code, message, interaction_id=0):
    return frame("GENERAL_ERROR_MESSAGE", interaction_id,
                 generalErrorMessage=error_context(code, message))


def invalid_utf8_frame(where="body"):
    """A frame whose header or body holds a string that is not valid UTF-8."""
    bad = b"bad \xff\xfe text"
    if where == "header":
        raw_header = (proto.encode_key(1, 0) + proto.encode_varint(codec.APP_TYPE)
                      + proto.encode_key(2, 0) + proto.encode_varint(1001)
                      + proto.encode_len_field(5, bad))
        return codec.encode_frame(raw_header, body("GENERAL_ERROR_MESSAGE", 0,
                                                   generalErrorMessage=error_context(1, "x")))
    error = proto.encode_key(1, 0) + proto.encode_varint(1) + proto.encode_len_field(2, bad)
    raw_body = (proto.encode_key(1, 0) + proto.encode_varint(proto.type_number("GENERAL_ERROR_MESSAGE"))
                + proto.encode_len_field(10, error))
    return codec.encode_frame(header(1001), raw_body)


# ---------------------------------------------------------------------------
# Query and playback.

def query_part_frame(interaction_id, part, default_query_type):
    """MD_QUERY_RESPONSE frame for one part description (see Simulator query scenario)."""
    if part.get("no_payload"):
        return frame("MD_QUERY_RESPONSE", interaction_id + int(part.get("id_offset", 0)))
    response = proto.MDQueryResponse(
        queryType=int(part.get("query_type", default_query_type)),
        isSuccess=bool(part.get("success", True)))
    if part.get("error_code") or part.get("error_message"):
        response.errorContext.CopyFrom(error_context(part.get("error_code", 0),
                                                     part.get("error_message", "")))
    if not part.get("no_stream"):
        response.marketDataStream.CopyFrom(stream(
            part.get("records", []), compressed=bool(part.get("compressed", False)),
            serial=part.get("serial", 0), total_number=part.get("total_number", 0),
            finished=part.get("finished", False), fault=part.get("stream_fault")))
    return frame("MD_QUERY_RESPONSE", interaction_id + int(part.get("id_offset", 0)),
                 mdQueryResponse=response)


def playback_reply_frame(interaction_id, mode, task_id, code=0, message="", rate=0):
    if mode in ("accept", "reject"):
        reply = proto.PlaybackResponse(taskId=task_id, isSuccess=mode == "accept")
        if mode == "reject" or code:
            reply.errorContext.CopyFrom(error_context(code, message))
        return frame("PLAYBACK_RESPONSE", interaction_id, playbackResponse=reply)
    if mode in ("control_accept", "control_reject"):
        reply = proto.PlaybackControlResponse(taskId=task_id, isSuccess=mode == "control_accept",
                                              currentReplayRate=int(rate))
        if mode == "control_reject" or code:
            reply.errorContext.CopyFrom(error_context(code, message))
        return frame("PLAYBACK_CONTROL_RESPONSE", interaction_id, playbackControlResponse=reply)
    if mode == "no_payload":
        return frame("PLAYBACK_RESPONSE", interaction_id)
    raise ValueError("unknown playback reply mode %r" % mode)


def playback_status_frame(task_id, status, interaction_id=0):
    """status: a number or name of EPlaybackTaskStatus, or a PlaybackStatus dict."""
    report = proto.PlaybackStatus(taskId=task_id)
    if isinstance(status, dict):
        json_format.ParseDict(status, report)
    elif isinstance(status, str):
        json_format.ParseDict({"taskStatus": status}, report)
    else:
        report.taskStatus = int(status)
    return frame("PLAYBACK_STATUS", interaction_id, playbackStatus=report)


def playback_payload_frame(task_id, part, interaction_id=0):
    payload = proto.PlaybackPayload(taskId=str(part.get("task_id", task_id)))
    if not part.get("no_stream"):
        payload.marketDataStream.CopyFrom(stream(
            part.get("records", []), compressed=bool(part.get("compressed", True)),
            serial=part.get("serial", 0), total_number=part.get("total_number", 0),
            finished=part.get("finished", False), fault=part.get("stream_fault")))
    return frame("PLAYBACK_PAYLOAD", interaction_id, playbackPayload=payload)
