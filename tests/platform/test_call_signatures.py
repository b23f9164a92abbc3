"""Signatures of the platform client and local store callables."""
import pytest


def _sig(path):
    import importlib
    import inspect
    modname, _, qualname = path.partition(":")
    obj = importlib.import_module(modname)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return str(inspect.signature(obj))


@pytest.mark.parametrize("path, expected", [
    ("corvane.utils.exception:LTException", "(error)"),
    ("corvane.utils.exception:OrderException", "(error)"),
    ("corvane.mod.loomtide.utils.hubcall:APIClient", "(encoding='utf-8', base_url=None)"),
    ("corvane.mod.loomtide.utils.hubcall:APIClient._request",
     "(self, /, _method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)"),
    ("corvane.mod.loomtide.utils.hubcall:APIClient.login", "(self, /, username, password)"),
    ("corvane.mod.loomtide.utils.hubcall:APIClient._get_token", "(self)"),
    ("corvane.mod.loomtide.utils.ramtable:lock", "(rootdir, share=False)"),
    ("corvane.mod.loomtide.utils.ramtable:attach", "(rootdir, mode='r', **kwargs)"),
    ("corvane.mod.loomtide.utils.ramtable:RamTable", "(name)"),
    ("corvane.mod.loomtide.utils.ramtable:RamTable.delete", "(self, /, symbol, force=False)"),
    ("corvane.mod.loomtide.data.sidecache:SideCache", "()"),
    ("corvane.mod.loomtide.data.sidecache:SideCache.read", "(self, /, sql)"),
    ("corvane.mod.loomtide.data.sidecache:SideCache.__exit__", "(self, /, exc_type, exc_val, exc_tb)"),
])
def test_signatures(path, expected):
    assert _sig(path) == expected
