"""A tiny hand-written client for the simulated-server tests.

It frames and reads messages with struct and the generated protobuf classes only
(never through wyq_sim's own codec), so the tests check the simulator against an
independent reading of the frame layout.
"""

import socket
import ssl
import struct
import subprocess
import time

import lz4.block

import Login_pb2
import MDSubscribe_pb2
import MarketData_pb2
import MessageBody_pb2
import MessageHeader_pb2

DEFAULT_KEY = "wembalt_4_zbnw_8"
TIMEOUT = 5.0


def openssl_cipher_hex(password, key=DEFAULT_KEY):
    """Upper-case hex of AES-128-ECB/PKCS#7 of the password, computed by `openssl enc`."""
    out = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-K", key.encode()[:16].hex()],
                         input=password.encode(), stdout=subprocess.PIPE, check=True, timeout=10)
    return out.stdout.hex().upper()


def now_ms():
    return int(time.time() * 1000)


def build_frame(header_bytes, body_bytes, mark=b"WYQ:", version=20, check=0, total=None,
                header_length=None):
    total = 16 + len(header_bytes) + len(body_bytes) if total is None else total
    hlen = len(header_bytes) if header_length is None else header_length
    return (mark + struct.pack(">iHH", total, version, hlen) + header_bytes + body_bytes
            + struct.pack(">I", check))


def request_frame(type_name, classification, **payload):
    """(frame bytes, interaction id) of a request as the client library builds it."""
    sending = now_ms()
    header = MessageHeader_pb2.MessageHeader(appType=101, messageClassification=classification,
                                             messageId=sending, sendingTime=sending,
                                             senderId="testhost_1")
    body = MessageBody_pb2.MessageBody(type=_type_value(type_name), interactionId=sending)
    for field, value in payload.items():
        getattr(body, field).CopyFrom(value)
    return build_frame(header.SerializeToString(), body.SerializeToString()), sending


def _type_value(type_name):
    import EMessageType_pb2
    return EMessageType_pb2.EMessageType.Value(type_name)


def type_name(number):
    import EMessageType_pb2
    return EMessageType_pb2.EMessageType.Name(number)


class Received:
    """One frame read back: envelope fields, header, body (None without body)."""

    def __init__(self, raw):
        self.raw = raw
        self.mark = raw[:4]
        self.total, self.version, self.header_length = struct.unpack_from(">iHH", raw, 4)
        h = self.header_length
        self.header = MessageHeader_pb2.MessageHeader.FromString(raw[12:12 + h])
        body_len = self.total - h - 16
        self.body = (MessageBody_pb2.MessageBody.FromString(raw[12 + h:12 + h + body_len])
                     if body_len > 0 else None)
        self.check = struct.unpack_from(">I", raw, 12 + h + body_len)[0]

    @property
    def type(self):
        return None if self.body is None else type_name(self.body.type)


class WireClient:
    """A blocking client socket with bounded reads."""

    def __init__(self, port, tls_context=None, server_hostname="localhost", timeout=TIMEOUT):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = (tls_context.wrap_socket(raw, server_hostname=server_hostname)
                     if tls_context is not None else raw)
        self.sock.settimeout(timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def request(self, type_name_, classification, **payload):
        data, iid = request_frame(type_name_, classification, **payload)
        self.send(data)
        return iid

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def recv_raw_frame(self):
        prefix = self.recv_exact(8)
        total = struct.unpack_from(">i", prefix, 4)[0]
        return prefix + self.recv_exact(total - 8)

    def recv(self):
        return Received(self.recv_raw_frame())

    def recv_until(self, wanted_type, limit=50):
        """Reads frames until one of `wanted_type` (None: a frame without body)."""
        for _ in range(limit):
            frame = self.recv()
            if frame.type == wanted_type:
                return frame
        raise AssertionError("no %s frame within %d frames" % (wanted_type, limit))

    def expect_nothing(self, seconds):
        """True when neither a byte nor the end of the stream arrives within `seconds`."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(TIMEOUT)
        return False


def tls_context(ca=None, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca:
        ctx.load_verify_locations(cafile=ca)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def expand_stream(stream):
    """Records of a MarketDataStream: LZ4 block of originalLength bytes, or the plain list."""
    if stream.isCompressed:
        raw = lz4.block.decompress(stream.compressedData, uncompressed_size=stream.originalLength)
        return list(MarketData_pb2.MarketDataList.FromString(raw).marketDatas)
    return list(stream.marketDataList.marketDatas)


# -- session helpers -----------------------------------------------------------

def password_login(user, password, login_type=3, key="wembalt_4_zbnw_8"):
    return Login_pb2.LoginRequest(
        appType=101, appVersion="cpp_3.2.14_20240724", loginType=login_type,
        uwp=Login_pb2.UserWithPassword(userName=user, password=openssl_cipher_hex(password, key)),
        deviceInfo=Login_pb2.DeviceInfo(deviceId="testhost", deviceHarddisk="harddisk"))


def token_login(user, token, login_type=3):
    return Login_pb2.LoginRequest(appType=101, appVersion="cpp_3.2.14_20240724", loginType=login_type,
                                  uwt=Login_pb2.UserWithToken(userName=user, token=token),
                                  deviceInfo=Login_pb2.DeviceInfo(deviceId="testhost"))


def subscribe_request():
    return MDSubscribe_pb2.MDSubscribeRequest(
        subscribeActionType=1,
        subscribeByID=MDSubscribe_pb2.SubscribeByID(subscribeByIDDetails=[
            MDSubscribe_pb2.SubscribeByIDDetail(tazqSecurityID="600000.SH", marketDataTypes=[1])]))


def login(client, request):
    iid = client.request("LOGIN_REQUEST", 1001, loginRequest=request)
    reply = client.recv()
    return iid, reply


# Records pushed by the tests; the first also carries a record field (10) as raw numbered fields.
RECORDS = [
    {"marketDataType": "MD_TICK", "MessageChannelNumber": 1, "_fields": {"10": {"1": "600000.SH"}}},
    {"marketDataType": "MD_TRANSACTION", "MessageChannelNumber": 2},
    {"marketDataType": "MD_ORDER", "MessageChannelNumber": 3},
]


def logged_in_client(sim, clients, server=0):
    client = clients(sim.data_ports[server])
    _, reply = login(client, password_login("bob", "pw"))
    assert reply.body.loginResponse.isSuccess
    assert sim.wait_logged_in(timeout=TIMEOUT)
    return client
