"""Protocol classes for the simulated servers, and helpers around them.

The classes are the ones protoc generates from protobuf/*.proto (modules such as
MessageBody_pb2, found on PYTHONPATH: <build>/python in the project build).  When they
cannot be imported and protoc is installed, they are generated once into a temporary
folder from the repository's protobuf/ folder (or $WYQ_PROTO_DIR).

Record contents are never named here: market-data records are built from dicts through
protobuf's JSON mapping, from raw serialized bytes, or from numbered fields
(`encode_fields`), so the simulator works whichever record fields MarketData declares.
"""

import atexit
import base64
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

from google.protobuf import descriptor as _descriptor
from google.protobuf import json_format

_MODULE_NAMES = (
    "MessageHeader_pb2",
    "MessageBody_pb2",
    "EMessageType_pb2",
    "Login_pb2",
    "ServiceDiscovery_pb2",
    "MDSubscribe_pb2",
    "MarketData_pb2",
    "MDQuery_pb2",
    "MDPlayback_pb2",
    "NembrixErrorContext_pb2",
)


def _proto_source_dir():
    env = os.environ.get("WYQ_PROTO_DIR")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "protobuf"))


def _generate_modules():
    """Runs protoc into a temporary folder; returns the folder or None."""
    protoc = shutil.which("protoc")
    src = _proto_source_dir()
    if protoc is None or not os.path.isdir(src):
        return None
    files = sorted(f for f in os.listdir(src) if f.endswith(".proto"))
    if not files:
        return None
    out = tempfile.mkdtemp(prefix="wyq_sim_pb_")
    atexit.register(shutil.rmtree, out, True)
    result = subprocess.run(
        [protoc, "-I", src, "--python_out=" + out] + [os.path.join(src, f) for f in files],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=False)
    if result.returncode != 0:
        sys.stderr.write("wyq_sim: protoc failed: %s\n" % result.stderr.decode(errors="replace"))
        return None
    return out


def _load_modules():
    try:
        return {name: importlib.import_module(name) for name in _MODULE_NAMES}
    except ImportError as first_error:
        generated = _generate_modules()
        if generated is None:
            raise ImportError(
                "wyq_sim needs the generated protocol classes (MessageBody_pb2 ...): "
                "put <build>/python on PYTHONPATH") from first_error
        sys.path.insert(0, generated)
        return {name: importlib.import_module(name) for name in _MODULE_NAMES}


_mods = _load_modules()
MessageHeader = _mods["MessageHeader_pb2"].MessageHeader
MessageBody = _mods["MessageBody_pb2"].MessageBody
EMessageType = _mods["EMessageType_pb2"].EMessageType
LoginRequest = _mods["Login_pb2"].LoginRequest
LoginResponse = _mods["Login_pb2"].LoginResponse
AccountInfo = _mods["Login_pb2"].AccountInfo
ServiceDiscoveryResponse = _mods["ServiceDiscovery_pb2"].ServiceDiscoveryResponse
ServerInfo = _mods["ServiceDiscovery_pb2"].ServerInfo
MDSubscribeResponse = _mods["MDSubscribe_pb2"].MDSubscribeResponse
MarketData = _mods["MarketData_pb2"].MarketData
MarketDataList = _mods["MarketData_pb2"].MarketDataList
MarketDataStream = _mods["MarketData_pb2"].MarketDataStream
MDQueryResponse = _mods["MDQuery_pb2"].MDQueryResponse
PlaybackResponse = _mods["MDPlayback_pb2"].PlaybackResponse
PlaybackControlResponse = _mods["MDPlayback_pb2"].PlaybackControlResponse
PlaybackStatus = _mods["MDPlayback_pb2"].PlaybackStatus
PlaybackPayload = _mods["MDPlayback_pb2"].PlaybackPayload
NembrixErrorContext = _mods["NembrixErrorContext_pb2"].NembrixErrorContext


def type_number(name_or_number):
    """EMessageType number from a name or a number (numbers the enum lacks pass)."""
    if isinstance(name_or_number, int):
        return name_or_number
    return EMessageType.Value(name_or_number)


def type_name(number):
    """EMessageType name, or the number as text when the enum does not name it."""
    try:
        return EMessageType.Name(number)
    except ValueError:
        return str(number)


# ---------------------------------------------------------------------------
# Message to plain JSON-able dict (ints stay ints, bytes become base64).

def to_dict(message):
    """Plain dict of the fields a message carries, keyed by declared field names.

    Unlike protobuf's JSON mapping, 64-bit integers stay integers. Enum values are
    names when the enum names them, else numbers. Bytes are base64 text.
    """
    out = {}
    for field, value in message.ListFields():
        if field.label == _descriptor.FieldDescriptor.LABEL_REPEATED:
            out[field.name] = [_value_to_json(field, v) for v in value]
        else:
            out[field.name] = _value_to_json(field, value)
    return out


def _value_to_json(field, value):
    if field.type == _descriptor.FieldDescriptor.TYPE_MESSAGE:
        return to_dict(value)
    if field.type == _descriptor.FieldDescriptor.TYPE_ENUM:
        named = field.enum_type.values_by_number.get(value)
        return named.name if named is not None else value
    if field.type == _descriptor.FieldDescriptor.TYPE_BYTES:
        return base64.b64encode(value).decode("ascii")
    return value


# ---------------------------------------------------------------------------
# Raw protobuf wire encoding, for fields the schemas do not (yet) declare and for
# deliberately malformed content (invalid UTF-8) that the generated classes refuse.

def encode_varint(value):
    if value < 0:
        value += 1 << 64
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def encode_key(number, wire_type):
    return encode_varint((number << 3) | wire_type)


def encode_len_field(number, payload):
    return encode_key(number, 2) + encode_varint(len(payload)) + payload


def encode_fields(fields):
    """Serializes {"number": value} with simple rules, in number order.

    int/bool -> varint; str -> UTF-8 bytes; dict -> nested message (same rules);
    {"hex": ".."} or {"b64": ".."} -> raw bytes; list -> repeated (one entry each);
    float -> 64-bit fixed (double).
    """
    import struct

    out = bytearray()
    for key in sorted(fields, key=int):
        number = int(key)
        values = fields[key] if isinstance(fields[key], list) else [fields[key]]
        for value in values:
            if isinstance(value, bool) or isinstance(value, int):
                out += encode_key(number, 0) + encode_varint(int(value))
            elif isinstance(value, float):
                out += encode_key(number, 1) + struct.pack("<d", value)
            elif isinstance(value, str):
                out += encode_len_field(number, value.encode("utf-8"))
            elif isinstance(value, (bytes, bytearray)):
                out += encode_len_field(number, bytes(value))
            elif isinstance(value, dict) and ("hex" in value or "b64" in value):
                out += encode_len_field(number, raw_bytes(value))
            elif isinstance(value, dict):
                out += encode_len_field(number, encode_fields(value))
            else:
                raise ValueError("cannot encode field %s value %r" % (key, value))
    return bytes(out)


def raw_bytes(desc):
    """Bytes from {"hex": ..} or {"b64": ..}."""
    if "hex" in desc:
        return bytes.fromhex(desc["hex"])
    return base64.b64decode(desc["b64"])


# ---------------------------------------------------------------------------
# Market-data records.

def market_data_bytes(desc):
    """Serialized MarketData from a record description.

    A description is one of:
    - bytes: already serialized;
    - {"raw_hex": ".."} / {"raw_b64": ".."}: already serialized;
    - a dict in protobuf's JSON form ({"marketDataType": "MD_TICK",
      "MessageChannelNumber": 3, "mdStock": {...}}), optionally with "_fields":
      {"10": {"1": "600000.SH"}} whose numbered fields are appended raw (see
      encode_fields), so records can be carried before their schema is declared.
    """
    if isinstance(desc, (bytes, bytearray)):
        return bytes(desc)
    if "raw_hex" in desc:
        return bytes.fromhex(desc["raw_hex"])
    if "raw_b64" in desc:
        return base64.b64decode(desc["raw_b64"])
    plain = {k: v for k, v in desc.items() if k != "_fields"}
    message = MarketData()
    json_format.ParseDict(plain, message)
    data = message.SerializeToString()
    if "_fields" in desc:
        data += encode_fields(desc["_fields"])
    return data


def market_data(desc):
    """MarketData message from a record description (unknown numbered fields are kept)."""
    message = MarketData()
    message.ParseFromString(market_data_bytes(desc))
    return message


def market_data_list_bytes(descs):
    """Serialized MarketDataList: each record as field 1, in order."""
    return b"".join(encode_len_field(1, market_data_bytes(s)) for s in descs)
