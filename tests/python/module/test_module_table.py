"""The module's method table: names in order, calling flags, no documentation texts."""

import ctypes
import types

import _wyq_gateway_client

HELPERS = (["SWIG_PyInstanceMethod_New", "delete_SwigPyIterator"]
           + ["SwigPyIterator_" + n for n in (
               "value", "incr", "decr", "distance", "equal", "copy", "next", "__next__",
               "previous", "advance", "__eq__", "__ne__", "__iadd__", "__isub__", "__add__",
               "__sub__", "swigregister")]
           + ["cdata", "memmove"]
           + ["StrIntMap_" + n for n in (
               "iterator", "__nonzero__", "__bool__", "__len__", "__getitem__", "__delitem__",
               "has_key", "keys", "values", "items", "__contains__", "key_iterator",
               "value_iterator", "__setitem__", "asdict")]
           + ["new_StrIntMap"]
           + ["StrIntMap_" + n for n in (
               "empty", "size", "swap", "begin", "end", "rbegin", "rend", "clear",
               "get_allocator", "count", "erase", "find", "lower_bound", "upper_bound")]
           + ["delete_StrIntMap", "StrIntMap_swigregister", "StrIntMap_swiginit"])

VARARGS, NOARGS, O = "VARARGS", "NOARGS", "O"
CALLBACKS = ["OnMarketData", "OnPlaybackPayload", "OnPlaybackStatus", "OnPlaybackResponse",
             "OnPlaybackControlResponse", "OnServiceMessage", "OnSubscribeResponse",
             "OnQueryResponse", "OnGeneralError", "OnFinInfoQueryResponse"]
OWN = ([("new_Notify", O), ("delete_Notify", O)]
       + [("Notify_" + name, VARARGS) for name in CALLBACKS]
       + [("Notify_OnLoginSuccess", O), ("Notify_OnLoginFailed", VARARGS),
          ("Notify_OnNoConnections", O), ("Notify_OnReconnect", O),
          ("disown_Notify", O), ("Notify_swigregister", O), ("Notify_swiginit", VARARGS),
          ("Notify_Regist", O), ("Log_Regist", O)]
       + [("python_" + name, NOARGS) for name in (
           "init_env", "fini_env", "open_file_log", "close_file_log", "open_cout_log",
           "close_cout_log", "open_trace", "close_trace", "is_trace", "open_compress",
           "close_compress", "is_compress", "open_response_callback",
           "close_response_callback", "is_response_callback")]
       + [("python_debug_print", O), ("python_warning_print", O), ("python_error_print", O),
          ("python_get_version", NOARGS), ("python_get_error_code_value", O),
          ("python_get_task_id", NOARGS), ("python_login", VARARGS),
          ("python_logout", NOARGS), ("python_subscribe", VARARGS),
          ("python_request_mdquery", VARARGS),
          ("python_request_fin_info_query_sync", VARARGS),
          ("python_request_fin_info_query_async", VARARGS),
          ("python_request_playback", VARARGS)])

FLAG_BITS = {VARARGS: 0x0001, NOARGS: 0x0004, O: 0x0008}


class _MethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


def _method_def(function):
    """The PyMethodDef behind a built-in function (CPython's PyCFunctionObject layout)."""
    pointer = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p))
    return _MethodDef.from_address(pointer.value)


def _table():
    return [(name, value) for name, value in vars(_wyq_gateway_client).items()
            if isinstance(value, types.BuiltinFunctionType)]


def test_table_holds_the_helpers_then_the_binding_entries_in_order():
    names = [name for name, _ in _table()]
    assert len(names) == 103
    assert names == HELPERS + [name for name, _ in OWN]


def test_binding_entries_have_their_calling_flags_and_no_documentation():
    table = dict(_table())
    flags = {}
    for name, kind in OWN:
        method = _method_def(table[name])
        assert method.ml_name.decode() == name
        assert method.ml_doc is None, name
        flags[name] = method.ml_flags & 0x000F
        assert flags[name] == FLAG_BITS[kind], name
    counts = {kind: sum(1 for _, k in OWN if k == kind) for kind in FLAG_BITS}
    assert counts == {VARARGS: 18, NOARGS: 18, O: 13}


def test_module_defines_no_constants_or_variables():
    extra = [name for name, value in vars(_wyq_gateway_client).items()
             if not name.startswith("__") and not isinstance(value, types.BuiltinFunctionType)]
    assert extra == []
