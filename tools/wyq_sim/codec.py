"""The wire frame, written from its byte layout (all integers big-endian):

    offset  size  field
    0       4     begin mark, the ASCII bytes "WYQ:"
    4       4     total length T (signed), the whole frame: 16 + H + B
    8       2     version, 20
    10      2     header length H
    12      H     serialized MessageHeader
    12+H    B     serialized MessageBody (B = 0: no body, the server heartbeat)
    12+H+B  4     check code (unsigned), 0

A stream reader takes the first 8 bytes (mark and T), accepts 24 <= T <= 32 MiB, then
reads the remaining T - 8 bytes.  `encode_frame` can also write frames that break
these rules (for fault injection); `parse_frame` never raises and lists every rule a
frame breaks, so a test can assert on exactly what the client wrote.
"""

import struct

from google.protobuf.message import DecodeError

from . import proto

MARK = b"WYQ:"
VERSION = 20
PREFIX_BYTES = 4 + 4                      # mark + total length
ENVELOPE_BYTES = 4 + 4 + 2 + 2 + 4        # mark + total + version + header length + check code
MIN_STREAM_TOTAL = ENVELOPE_BYTES + 8     # smallest total length a stream reader accepts (24)
MAX_TOTAL = 32 * 1024 * 1024              # largest total length a reader accepts
HEARTBEAT_CLASS = 1000                    # classification of the server heartbeat (no body)

_HEAD = struct.Struct(">4siHH")           # mark, total, version, header length
_CHECK = struct.Struct(">I")

# Classification the client puts in the header of each kind of request.
CLIENT_CLASSIFICATION = {
    "HEARTBEAT_REQUEST": 1001,
    "LOGIN_REQUEST": 1001,
    "MD_SUBSCRIBE_REQUEST": 2001,
    "PLAYBACK_REQUEST": 2002,
    "MD_QUERY_REQUEST": 2003,
}
# Payload field of MessageBody each client request must carry (None: none).
CLIENT_PAYLOAD = {
    "HEARTBEAT_REQUEST": None,
    "LOGIN_REQUEST": "loginRequest",
    "MD_SUBSCRIBE_REQUEST": "mdSubscribeRequest",
    "PLAYBACK_REQUEST": "playbackRequest",
    "MD_QUERY_REQUEST": "mdQueryRequest",
}
APP_TYPE = 101


def encode_frame(header, body=None, *, mark=MARK, version=VERSION, check_code=0,
                 total_length=None, header_length=None):
    """Frame bytes. `header`/`body` are messages or already serialized bytes.

    The keyword arguments override what goes into the envelope (fault injection);
    by default the frame is well formed.
    """
    header_bytes = header if isinstance(header, (bytes, bytearray)) else header.SerializeToString()
    if body is None:
        body_bytes = b""
    elif isinstance(body, (bytes, bytearray)):
        body_bytes = bytes(body)
    else:
        body_bytes = body.SerializeToString()
    total = ENVELOPE_BYTES + len(header_bytes) + len(body_bytes) if total_length is None else total_length
    hlen = len(header_bytes) if header_length is None else header_length
    return b"".join((
        _HEAD.pack(bytes(mark)[:4].ljust(4, b"\0"), _to_int32(total), version & 0xFFFF, hlen & 0xFFFF),
        bytes(header_bytes),
        body_bytes,
        _CHECK.pack(check_code & 0xFFFFFFFF),
    ))


def _to_int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def prefix_total_length(prefix):
    """Total length field of the first 8 bytes of a frame."""
    return struct.unpack_from(">i", prefix, 4)[0]


class Frame:
    """A frame as received: envelope fields, parsed header and body, broken rules."""

    __slots__ = ("raw", "mark", "total_length", "version", "header_length", "check_code",
                 "header", "body", "violations")

    def __init__(self, raw):
        self.raw = bytes(raw)
        self.mark = b""
        self.total_length = None
        self.version = None
        self.header_length = None
        self.check_code = None
        self.header = None
        self.body = None
        self.violations = []

    @property
    def type_name(self):
        if self.body is None:
            return None
        return proto.type_name(self.body.type)

    def to_dict(self):
        return {
            "length": len(self.raw),
            "mark": self.mark.decode("latin-1"),
            "total_length": self.total_length,
            "version": self.version,
            "header_length": self.header_length,
            "check_code": self.check_code,
            "type": self.type_name,
            "header": proto.to_dict(self.header) if self.header is not None else None,
            "body": proto.to_dict(self.body) if self.body is not None else None,
            "violations": list(self.violations),
        }


def parse_frame(buf):
    """Parses one whole frame; never raises. Broken rules go to `violations`."""
    frame = Frame(buf)
    v = frame.violations
    if len(buf) < ENVELOPE_BYTES:
        v.append("frame_shorter_than_envelope")
        return frame
    frame.mark, frame.total_length, frame.version, frame.header_length = _HEAD.unpack_from(buf, 0)
    if frame.mark != MARK:
        v.append("mark")
    if frame.total_length != len(buf):
        v.append("total_length_differs_from_frame")
    if not MIN_STREAM_TOTAL <= frame.total_length <= MAX_TOTAL:
        v.append("total_length_out_of_range")
    if frame.version != VERSION:
        v.append("version")
    hlen = frame.header_length
    if 12 + hlen + 4 > len(buf):
        v.append("header_length_past_frame")
        return frame
    header = proto.MessageHeader()
    try:
        header.ParseFromString(bytes(buf[12:12 + hlen]))
        frame.header = header
    except DecodeError:
        v.append("header_parse")
    blen = frame.total_length - hlen - ENVELOPE_BYTES
    if blen < 0:
        v.append("body_length_negative")
        blen = 0
    if 12 + hlen + blen + 4 > len(buf):
        v.append("body_past_frame")
        return frame
    if blen > 0:
        body = proto.MessageBody()
        try:
            body.ParseFromString(bytes(buf[12 + hlen:12 + hlen + blen]))
            frame.body = body
        except DecodeError:
            v.append("body_parse")
    frame.check_code = _CHECK.unpack_from(buf, 12 + hlen + blen)[0]
    if frame.check_code != 0:
        v.append("check_code")
    return frame


def client_protocol_violations(frame):
    """Rules every frame the client sends keeps (header fields, classification, pairing)."""
    v = []
    header, body = frame.header, frame.body
    if header is None:
        return v
    if body is None:
        v.append("client_frame_without_body")
        return v
    if header.appType != APP_TYPE:
        v.append("app_type")
    if header.messageId != header.sendingTime:
        v.append("message_id_differs_from_sending_time")
    if header.targetId:
        v.append("target_id_set")
    if body.interactionId != header.sendingTime:
        v.append("interaction_id_differs_from_sending_time")
    name = frame.type_name
    if name not in CLIENT_CLASSIFICATION:
        v.append("not_a_client_request_type")
        return v
    if header.messageClassification != CLIENT_CLASSIFICATION[name]:
        v.append("classification")
    payload = CLIENT_PAYLOAD[name]
    present = [f.name for f, _ in body.ListFields() if f.name not in ("type", "interactionId")]
    if payload is None and present:
        v.append("unexpected_payload")
    if payload is not None and present != [payload]:
        v.append("payload")
    return v
