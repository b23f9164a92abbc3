import inspect
import pathlib

import pytest

from corvane.mod.tradeapi.ctp import hostprint


def test_module_surface():
    assert hostprint.__doc__ == "pybind11 bind for ctp hostprint"
    assert [k for k in vars(hostprint) if not k.startswith("__")] == ["get_system_info"]
    assert hostprint.get_system_info.__doc__ == "CTP_GetSystemInfo"
    assert str(inspect.signature(hostprint.get_system_info)) == "()"


@pytest.mark.parametrize("written,expected", [
    ("", b""),                                    # the library writes nothing
    ("6162006364", b"ab"),                        # a zero byte inside: only what precedes it
    ("00ff", b""),
    ("e4b8ade69687ff00", "中文".encode() + b"\xff"),  # non-ASCII bytes pass unchanged
    ("41" * 343 + "00", b"A" * 343),
    ("42" * 344, b"B" * 344),                     # no zero byte: the whole buffer
    ("43" * 1000, b"C" * 344),                    # more than the buffer holds
])
def test_bytes_up_to_the_first_zero(monkeypatch, written, expected):
    monkeypatch.setenv("CORVANE_CTP_STUB_INFO", written)
    got = hostprint.get_system_info()
    assert type(got) is bytes and got == expected


def test_default_information_and_fresh_buffer_each_call(monkeypatch):
    monkeypatch.delenv("CORVANE_CTP_STUB_INFO", raising=False)
    first = hostprint.get_system_info()
    assert first and b"\0" not in first
    monkeypatch.setenv("CORVANE_CTP_STUB_INFO", "5a")
    assert hostprint.get_system_info() == b"Z"  # nothing left over from the longer call


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        hostprint.get_system_info(1)


def test_import_fails_without_the_library(tmp_path, run_python):
    # The module alone, away from the library it links against.
    import shutil
    alone = tmp_path / pathlib.Path(hostprint.__file__).name
    shutil.copy(hostprint.__file__, alone)
    out = run_python(
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('hostprint', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'ctp_sysinfo' in str(e))\n", args=[str(alone)])
    assert out.split() == ["ImportError", "True"]
