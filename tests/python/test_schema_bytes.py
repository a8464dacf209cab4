"""Python's protobuf reads and writes the schemas' byte forms the same way the C++ side does."""

import pytest

import MarketData_pb2
import MessageBody_pb2
import EMarketDataType_pb2
import EMessageType_pb2


@pytest.mark.parametrize(
    "build, want",
    [
        (lambda m: setattr(m, "marketDataType", EMarketDataType_pb2.MD_TICK), b"\x08\x01"),
        (lambda m: m.mdStock.SetInParent(), b"\x52\x00"),
        (lambda m: m.mdTransaction.SetInParent(), b"\x82\x01\x00"),
        (lambda m: m.mdChinaBondBenchmark.SetInParent(), b"\xc2\x04\x00"),
    ],
    ids=["kind-only", "field-10", "field-16", "field-72"],
)
def test_market_data_bytes(build, want):
    message = MarketData_pb2.MarketData()
    build(message)
    assert message.SerializeToString() == want
    assert MarketData_pb2.MarketData.FromString(want) == message


def test_push_market_data_travels_in_field_20():
    body = MessageBody_pb2.MessageBody(type=EMessageType_pb2.PUSH_MARKET_DATA)
    body.pushMarketData.marketDataType = EMarketDataType_pb2.MD_TICK
    assert body.SerializeToString() == b"\x08\x11\xa2\x01\x02\x08\x01"
