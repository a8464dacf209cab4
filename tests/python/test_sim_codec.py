"""The simulator's frame codec, password cipher and batch builder."""

import struct

import lz4.block
import pytest

import MarketData_pb2
import MessageBody_pb2
import MessageHeader_pb2
from sim_wire_client import build_frame, openssl_cipher_hex, request_frame

from wyq_sim import codec, crypto, messages, proto


def _header_of_size(size):
    header = MessageHeader_pb2.MessageHeader(appType=101, messageClassification=1001,
                                             messageId=1700000000000, sendingTime=1700000000000)
    for n in range(0, 64):
        header.senderId = "h" * n
        if header.ByteSize() == size:
            return header
    raise AssertionError("no header of %d bytes" % size)


def _body_of_size(size):
    body = MessageBody_pb2.MessageBody(type=10, interactionId=1700000000000)
    for n in range(0, 200):
        body.generalErrorMessage.message = "m" * n
        if body.ByteSize() == size:
            return body
    raise AssertionError("no body of %d bytes" % size)


def test_frame_with_30_byte_header_and_100_byte_body_is_146_bytes():
    header, body = _header_of_size(30), _body_of_size(100)
    data = codec.encode_frame(header, body)
    assert len(data) == 146
    assert data[:12] == b"WYQ:" + bytes.fromhex("00000092" "0014" "001E")
    assert data[12:42] == header.SerializeToString()
    assert data[42:142] == body.SerializeToString()
    assert data[142:] == b"\0\0\0\0"
    frame = codec.parse_frame(data)
    assert frame.violations == []
    assert (frame.total_length, frame.version, frame.header_length, frame.check_code) == (146, 20, 30, 0)
    assert frame.header == header and frame.body == body


def test_frame_without_body_ends_with_check_code_after_header():
    header = _header_of_size(30)
    data = codec.encode_frame(header, None)
    assert len(data) == 16 + 30
    assert data[4:8] == struct.pack(">i", 46)
    frame = codec.parse_frame(data)
    assert frame.body is None and frame.header == header and frame.violations == []


def _good():
    return request_frame("HEARTBEAT_REQUEST", 1001)[0]


def _patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


PARSE_CASES = [
    ("well formed", lambda d: d, []),
    ("begin mark", lambda d: b"WYQ;" + d[4:], ["mark"]),
    ("version", lambda d: _patch(d, 8, ">H", 21), ["version"]),
    ("check code", lambda d: _patch(d, len(d) - 4, ">I", 7), ["check_code"]),
    ("total length beyond frame", lambda d: _patch(d, 4, ">i", len(d) + 1),
     ["total_length_differs_from_frame", "body_past_frame"]),
    ("header length past frame", lambda d: _patch(d, 10, ">H", len(d)), ["header_length_past_frame"]),
    # Body length -1: the check code is then read right behind the header.
    ("total length below header", lambda d: _patch(d, 4, ">i", 15 + struct.unpack_from(">H", d, 10)[0]),
     ["total_length_differs_from_frame", "body_length_negative", "check_code"]),
    ("header not protobuf", lambda d: d[:12] + b"\xff" * struct.unpack_from(">H", d, 10)[0]
     + d[12 + struct.unpack_from(">H", d, 10)[0]:], ["header_parse"]),
    ("body not protobuf", lambda d: d[:-6] + b"\xff\xff" + d[-4:], ["body_parse"]),
    ("shorter than envelope", lambda d: d[:15], ["frame_shorter_than_envelope"]),
]


@pytest.mark.parametrize("name,mutate,want", PARSE_CASES, ids=[c[0] for c in PARSE_CASES])
def test_parse_frame_lists_each_broken_rule(name, mutate, want):
    assert codec.parse_frame(mutate(_good())).violations == want, name


def _client_frame(classification=1001, message_id=None, interaction_id=None, type_number=1, payload=None):
    header = MessageHeader_pb2.MessageHeader(appType=101, messageClassification=classification,
                                             messageId=5000 if message_id is None else message_id,
                                             sendingTime=5000)
    body = MessageBody_pb2.MessageBody(type=type_number,
                                       interactionId=5000 if interaction_id is None else interaction_id)
    if payload:
        getattr(body, payload).SetInParent()
    return codec.parse_frame(build_frame(header.SerializeToString(), body.SerializeToString()))


PROTOCOL_CASES = [
    ("heartbeat request", dict(), []),
    ("login request", dict(type_number=11, payload="loginRequest"), []),
    ("subscription with class 1001", dict(type_number=15, payload="mdSubscribeRequest"), ["classification"]),
    ("message id differs", dict(message_id=4999), ["message_id_differs_from_sending_time"]),
    ("interaction id differs", dict(interaction_id=1), ["interaction_id_differs_from_sending_time"]),
    ("login without payload", dict(type_number=11), ["payload"]),
    ("heartbeat with payload", dict(payload="loginRequest"), ["unexpected_payload"]),
    ("server kind", dict(type_number=12), ["not_a_client_request_type"]),
]


@pytest.mark.parametrize("name,kwargs,want", PROTOCOL_CASES, ids=[c[0] for c in PROTOCOL_CASES])
def test_client_protocol_rules(name, kwargs, want):
    assert codec.client_protocol_violations(_client_frame(**kwargs)) == want, name


@pytest.mark.parametrize("password", ["", "a" * 15, "b" * 16, "c" * 17, "pässwörd"])
def test_password_cipher_matches_openssl(password):
    text = crypto.encode_password(password)
    assert text == openssl_cipher_hex(password)
    assert len(text) == 32 * (len(password.encode()) // 16 + 1)
    assert crypto.decode_password(text) == (password, "ok")


def test_password_cipher_key_rules():
    long_key = crypto.DEFAULT_KEY + "12345678"          # 24 characters: first 16 used
    assert crypto.encode_password("pw", long_key) == crypto.encode_password("pw")
    other = crypto.encode_password("pw", "another_16_chars")
    assert other != crypto.encode_password("pw")
    assert crypto.decode_password(other)[0] != "pw"
    assert crypto.decode_password(crypto.encode_password("pw").lower()) == (None, "not_upper_hex")
    assert crypto.decode_password("ABC") == (None, "not_upper_hex")
    assert crypto.decode_password("") == (None, "empty")


RECORDS = [
    {"marketDataType": "MD_TICK", "MessageChannelNumber": 7},
    {"marketDataType": "MD_TRANSACTION", "_fields": {"16": {"1": "600000.SH", "2": 20240102}}},
    {"raw_hex": proto.MarketData(marketDataType=3).SerializeToString().hex()},
]


def test_compressed_stream_holds_one_lz4_block_of_the_list():
    stream = messages.stream(RECORDS, serial=2, total_number=3, finished=True)
    assert stream.isCompressed and not stream.HasField("marketDataList")
    raw = lz4.block.decompress(stream.compressedData, uncompressed_size=stream.originalLength)
    assert len(raw) == stream.originalLength
    records = MarketData_pb2.MarketDataList.FromString(raw).marketDatas
    assert [r.marketDataType for r in records] == [1, 2, 3]
    assert records[0].MessageChannelNumber == 7
    # A record field the schema may not declare yet travels as raw bytes.
    assert proto.encode_fields({"16": {"1": "600000.SH", "2": 20240102}}) in records[1].SerializeToString()
    assert (stream.serial, stream.totalNumber, stream.isFinished) == (2, 3, True)


STREAM_FAULTS = [
    ("empty_data", lambda s, n: s.compressedData == b"" and s.originalLength == n),
    ("zero_length", lambda s, n: s.originalLength == 0 and s.compressedData),
    ("negative_length", lambda s, n: s.originalLength == -1),
    ("length_short", lambda s, n: s.originalLength == n - 1),
    ("length_long", lambda s, n: s.originalLength == n + 1),
    ("truncated", lambda s, n: len(s.compressedData) < len(lz4.block.compress(
        proto.market_data_list_bytes(RECORDS), store_size=False))),
    ("with_list", lambda s, n: s.HasField("marketDataList") and s.compressedData),
]


@pytest.mark.parametrize("fault,check", STREAM_FAULTS, ids=[f[0] for f in STREAM_FAULTS])
def test_stream_faults(fault, check):
    plain_length = len(proto.market_data_list_bytes(RECORDS))
    stream = messages.stream(RECORDS, fault=fault)
    assert stream.isCompressed
    assert check(stream, plain_length)


def test_bad_list_decompresses_to_bytes_that_are_no_list():
    stream = messages.stream(RECORDS, fault="bad_list")
    raw = lz4.block.decompress(stream.compressedData, uncompressed_size=stream.originalLength)
    with pytest.raises(Exception):
        MarketData_pb2.MarketDataList.FromString(raw)


def test_empty_list_with_unknown_field_has_positive_length_and_no_records():
    stream = messages.stream([], fault="unknown_field")
    assert stream.originalLength > 0
    raw = lz4.block.decompress(stream.compressedData, uncompressed_size=stream.originalLength)
    assert len(MarketData_pb2.MarketDataList.FromString(raw).marketDatas) == 0


def test_plain_stream_carries_the_list():
    stream = messages.stream(RECORDS, compressed=False)
    assert not stream.isCompressed and stream.originalLength == 0 and stream.compressedData == b""
    assert [r.marketDataType for r in stream.marketDataList.marketDatas] == [1, 2, 3]


def test_openssl_fallback_of_the_password_cipher(monkeypatch):
    expected = crypto.encode_password("fallback pw")
    monkeypatch.setattr(crypto, "BACKEND", "openssl")
    assert crypto.encode_password("fallback pw") == expected
    assert crypto.decode_password(expected) == ("fallback pw", "ok")
    assert crypto.decode_password(crypto.encode_password("pw", "another_16_chars"))[0] != "pw"
