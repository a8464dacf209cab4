"""Subscription, playback and market-data query from JSON texts, against a logged-in client:
what goes out on the wire (key tables, skipped incomplete elements) and the summed results."""

import json
import os

import pytest

from conftest import login_text

SUBSCRIBE_RESPONSE_REJECT = -2107
PLAYBACK_RESPONSE_REJECT = -2305
QUERY_RESPONSE_CALLBACK_REJECT = -2404


@pytest.fixture
def logged_in(module, make_sim):
    """A simulator and the module logged in through it; returns the simulator."""
    sim = make_sim()
    assert module.python_login(login_text(sim), 0) == 0
    return sim


def sent(sim, type_name, count, since=0):
    frames = sim.wait_frames(type=type_name, count=count, since=since)
    return [f["body"] for f in frames][:count]


def no_frame(sim, type_name):
    return sim.received.select(type=type_name) == []


def by_id(id_, kind=1):
    return {"TAZQSecurityID": id_, "EMarketDataType": kind}


def test_subscription_by_id_with_add(module, logged_in):
    text = {"DataType": 2, "TAZQSecurityIDs": [by_id("600000.SH")]}
    assert module.python_subscribe(json.dumps(text), 0) == 0
    request = sent(logged_in, "MD_SUBSCRIBE_REQUEST", 1)[0]["mdSubscribeRequest"]
    assert request["subscribeActionType"] == "ADD"
    details = request["subscribeByID"]["subscribeByIDDetails"]
    assert details == [{"tazqSecurityID": "600000.SH", "marketDataTypes": ["MD_TICK"]}]
    assert "globalMarketDataTypes" not in request["subscribeByID"]


def test_subscription_with_both_arrays_sends_source_types_first_with_one_action(module,
                                                                                 logged_in):
    text = {"DataType": 4,
            "MarketdataTypes": [{"ESecurityIDSource": 101, "ESecurityType": 2, "EMarketDataType": 1},
                                {"ESecurityIDSource": 102, "ESecurityType": 2},
                                {"ESecurityIDSource": 102, "ESecurityType": 2,
                                 "EMarketDataType": -999}],
            "TAZQSecurityIDs": [by_id("A"), by_id("", 1), {"TAZQSecurityID": "B"},
                                by_id("C", 14), 7]}
    assert module.python_subscribe(json.dumps(text), 0) == 0
    first, second = [b["mdSubscribeRequest"] for b in sent(logged_in, "MD_SUBSCRIBE_REQUEST", 2)]
    assert first["subscribeActionType"] == second["subscribeActionType"] == "CANCEL"
    detail, = first["subscribeBySourceType"]["subscribeBySourceTypeDetail"]
    assert detail["securitySourceTypes"] == {"securityIDSource": "XSHG",
                                             "securityType": "StockType"}
    assert detail["marketDataTypes"] == ["MD_TICK"]
    ids = [d["tazqSecurityID"] for d in second["subscribeByID"]["subscribeByIDDetails"]]
    assert ids == ["A", "C"]


def test_empty_source_type_array_still_sends_a_request(module, logged_in):
    assert module.python_subscribe('{"MarketdataTypes": []}', 0) == 0
    request = sent(logged_in, "MD_SUBSCRIBE_REQUEST", 1)[0]["mdSubscribeRequest"]
    assert "subscribeActionType" not in request  # COVERAGE, the default, is not written
    assert request["subscribeBySourceType"] == {}


def test_unknown_action_is_passed_on_unchanged(module, logged_in):
    assert module.python_subscribe(json.dumps({"DataType": 7, "TAZQSecurityIDs": [by_id("A")]}),
                                   0) == 0
    assert sent(logged_in, "MD_SUBSCRIBE_REQUEST", 1)[0]["mdSubscribeRequest"][
        "subscribeActionType"] == 7


@pytest.mark.parametrize("text", ["{}", "{not json", "[]", '{"TAZQSecurityIDs": "A"}'])
def test_subscription_without_arrays_sends_nothing(module, logged_in, text):
    assert module.python_subscribe(text, 0) == 0
    assert no_frame(logged_in, "MD_SUBSCRIBE_REQUEST")


def test_subscription_results_are_summed(module, logged_in):
    logged_in.set({"subscribe": {"mode": "reject"}})
    text = {"MarketdataTypes": [], "TAZQSecurityIDs": [by_id("A")]}
    assert module.python_subscribe(json.dumps(text), 0) == 2 * SUBSCRIBE_RESPONSE_REJECT


def test_playback_sends_one_request_per_complete_id(module, logged_in):
    text = {"DataType": 1, "StartTime": "20240102093000", "EndTime": "20240102100000",
            "TaskID": "task-9", "ExrightsType": 2, "Sort": 0,
            "TAZQSecurityIDs": [by_id("A"), by_id("B", 14), {"TAZQSecurityID": "C"}, by_id("D")]}
    assert module.python_request_playback(json.dumps(text), 0) == 0
    requests = [b["playbackRequest"] for b in sent(logged_in, "PLAYBACK_REQUEST", 3)]
    assert [r["tazqSecurityIDs"] for r in requests] == [["A"], ["B"], ["D"]]
    for request in requests:
        assert request["taskId"] == "task-9"
        assert request["startTime"] == "20240102093000"
        assert request["stopTime"] == "20240102100000"
        assert request["exrightsType"] == "FORWARD_EXRIGHTS"
        assert "replayFuncType" not in request and "sortType" not in request


def test_playback_sort_1_is_refused_for_each_request(module, logged_in):
    text = {"Sort": 1, "TAZQSecurityIDs": [by_id("A"), by_id("B")]}
    assert module.python_request_playback(json.dumps(text), 0) == 2 * PLAYBACK_RESPONSE_REJECT
    assert no_frame(logged_in, "PLAYBACK_REQUEST")


def test_playback_without_task_id_sends_an_empty_one(module, logged_in):
    assert module.python_request_playback(json.dumps({"TAZQSecurityIDs": [by_id("A")]}), 0) == 0
    request = sent(logged_in, "PLAYBACK_REQUEST", 1)[0]["playbackRequest"]
    assert "taskId" not in request and "exrightsType" not in request


def test_query_is_refused_while_response_callback_is_off(module, logged_in):
    assert module.python_request_mdquery("{}", 0) == QUERY_RESPONSE_CALLBACK_REJECT
    assert no_frame(logged_in, "MD_QUERY_REQUEST")


QUERY_TYPES = [(None, 1012), (1, 1011), (2, 1012), (3, 1021), (4, 1013), (1031, 1031)]


@pytest.mark.parametrize("data_type,query_type", QUERY_TYPES)
def test_query_type_from_data_type(module, logged_in, data_type, query_type):
    module.python_open_response_callback()
    text = {} if data_type is None else {"DataType": data_type}
    assert module.python_request_mdquery(json.dumps(text), 0) == 0
    assert sent(logged_in, "MD_QUERY_REQUEST", 1)[0]["mdQueryRequest"]["queryType"] == query_type


def test_query_takes_complete_source_types_and_non_empty_ids(module, logged_in):
    module.python_open_response_callback()
    text = {"MarketdataTypes": [{"ESecurityIDSource": 101, "ESecurityType": 2},
                                {"ESecurityIDSource": 102}],
            "TAZQSecurityIDs": ["A", "", 5, {"x": 1}, "B"]}
    assert module.python_request_mdquery(json.dumps(text), 0) == 0
    request = sent(logged_in, "MD_QUERY_REQUEST", 1)[0]["mdQueryRequest"]
    assert len(request["securitySourceType"]) == 1
    assert request["tazqSecurityIDs"] == ["A", "B"]
    assert "queryParams" not in request


def test_unparsable_query_text_still_sends_the_default_query(module, logged_in):
    module.python_open_response_callback()
    assert module.python_request_mdquery("{oops", 0) == 0
    request = sent(logged_in, "MD_QUERY_REQUEST", 1)[0]["mdQueryRequest"]
    assert request["queryType"] == 1012


def test_integers_keep_their_low_32_bits(module, logged_in):
    text = {"DataType": 2 ** 32 + 2,
            "TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 2 ** 32 + 1}]}
    assert module.python_subscribe(json.dumps(text), 0) == 0
    request = sent(logged_in, "MD_SUBSCRIBE_REQUEST", 1)[0]["mdSubscribeRequest"]
    assert request["subscribeActionType"] == "ADD"
    assert request["subscribeByID"]["subscribeByIDDetails"][0]["marketDataTypes"] == ["MD_TICK"]


# A sanitizer build runs the many requests below several times slower; the sum itself is checked
# there by the C++ test of the summing.
@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="many requests: plain build only")
def test_playback_sum_of_many_failures_stays_negative(module):
    # No login needed: the sort flag 1 is refused for each request before anything is sent.
    module.python_close_trace()
    module.python_close_cout_log()
    count = -(2 ** 31) // PLAYBACK_RESPONSE_REJECT + 1  # just enough to pass the lowest int
    one = '{"TAZQSecurityID":"A","EMarketDataType":1}'
    text = '{"Sort": 1, "TAZQSecurityIDs": [' + ",".join([one] * count) + "]}"
    assert module.python_request_playback(text, 0) == -2 ** 31
