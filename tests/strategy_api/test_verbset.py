import inspect

import pytest

from corvane.mod.loomtide.api import verbset
from corvane.mod.loomtide.utils import recorder
from ltengine.const import EXECUTION_PHASE
from ltengine.environment import Environment
from ltengine.execution_context import ExecutionContext
from ltengine.utils.arg_checker import InvalidArgument


class Proxy(object):
    """Data proxy knowing one instrument."""

    def instruments(self, order_book_id):
        return object() if order_book_id == "000300.SH" else None


@pytest.fixture(params=[False, True], ids=["backtest", "resume"])
def mode(request):
    return request.param


def make_env(resume_mode):
    env = Environment({"base": {"frequency": "1d", "resume_mode": resume_mode, "benchmark": None},
                       "extra": {}})
    env.data_proxy = Proxy()
    return env


@pytest.fixture
def backtest():
    yield make_env(False)
    Environment.del_instance()


@pytest.fixture
def resume():
    yield make_env(True)
    Environment.del_instance()


@pytest.fixture
def on_init():
    with ExecutionContext.in_phase(EXECUTION_PHASE.ON_INIT):
        yield


@pytest.fixture(autouse=True)
def recorded():
    """The recorder's kept messages, emptied around each test."""
    recorder.log.clear()
    recorder.in_log.clear()
    yield
    recorder.log.clear()
    recorder.in_log.clear()


class TestModule:
    def test_exports_in_order(self):
        assert verbset.__all__ == ["enable_profile", "set_benchmark", "set_log_level", "record", "record_json"]

    def test_decorators_are_not_exported(self):
        for name in ("export_as_api", "noop", "resume_mode_noeffect", "backtest_mode_noeffect"):
            assert callable(getattr(verbset, name)) and name not in verbset.__all__

    @pytest.mark.parametrize("name, params", [
        ("enable_profile", "(func_list=[])"),
        ("set_benchmark", "(order_book_id)"),
        ("set_log_level", "(level, is_limit=True)"),
        ("record", "(**kwargs)"),
        ("record_json", "(**kwargs)"),
    ])
    def test_wrapped_functions_keep_name_and_signature(self, name, params):
        func = getattr(verbset, name)
        assert func.__name__ == name
        assert str(inspect.signature(func)) == params

    def test_set_benchmark_doc(self):
        assert verbset.set_benchmark.__doc__ == "设置基准"

    def test_noop_takes_anything(self):
        assert verbset.noop(1, 2, a=3) is None


class TestModeWrappers:
    @pytest.mark.parametrize("decorator, runs_in_resume", [
        (verbset.resume_mode_noeffect, False),
        (verbset.backtest_mode_noeffect, True),
    ])
    def test_runs_in_one_mode_only(self, mode, decorator, runs_in_resume):
        make_env(mode)
        try:
            calls = []

            def f(*args, **kwargs):
                calls.append((args, kwargs))
                return "done"

            wrapped = decorator(f)
            result = wrapped(1, k=2)
            if mode == runs_in_resume:
                assert result == "done" and calls == [((1,), {"k": 2})]
            else:
                assert result is None and calls == []
        finally:
            Environment.del_instance()

    def test_wrapper_carries_function_attributes(self):
        def f(a, b=1):
            """doc of f"""

        f.extra = "kept"
        wrapped = verbset.resume_mode_noeffect(f)
        assert (wrapped.__name__, wrapped.__doc__, wrapped.__module__, wrapped.__qualname__) == (
            f.__name__, f.__doc__, f.__module__, f.__qualname__)
        assert wrapped.extra == "kept" and wrapped.__wrapped__ is f
        assert str(inspect.signature(wrapped)) == "(a, b=1)"

    def test_mode_read_at_each_call(self):
        env = make_env(False)
        try:
            wrapped = verbset.resume_mode_noeffect(lambda: "ran")
            assert wrapped() == "ran"
            env.config.base.resume_mode = True
            assert wrapped() is None
        finally:
            Environment.del_instance()

    def test_wrapper_binds_as_method(self, backtest):
        class Host(object):
            @verbset.resume_mode_noeffect
            def who(self):
                return self

        h = Host()
        assert h.who() is h

    def test_export_as_api_appends_name(self, monkeypatch):
        monkeypatch.setattr(verbset, "__all__", list(verbset.__all__))

        def my_api():
            raise KeyError("boom")

        wrapped = verbset.export_as_api(my_api)
        assert verbset.__all__[-1] == "my_api"
        assert wrapped.__name__ == "my_api"
        with pytest.raises(KeyError):
            wrapped()


class TestEnableProfile:
    def test_default_list_is_fresh_each_call(self, backtest):
        verbset.enable_profile()
        first = backtest.config.extra.profiler_functions
        assert backtest.config.extra.enable_profiler is True and first == []
        first.append("f")  # the profiler adds functions to the list it was given
        verbset.enable_profile()
        assert backtest.config.extra.profiler_functions == [] and backtest.config.extra.profiler_functions is not first

    def test_given_list_is_kept_itself(self, backtest):
        class L(list):
            pass

        for funcs in (["handle_bar"], L(["x"])):
            verbset.enable_profile(funcs)
            assert backtest.config.extra.profiler_functions is funcs

    @pytest.mark.parametrize("bad", ["handle_bar", ("a",), None, {"a": 1}])
    def test_not_a_list_only_logs(self, backtest, bad):
        assert verbset.enable_profile(bad) is None
        assert recorder.log.records == [("error", "enable_profile 参数不是 list() 类型")]
        assert not hasattr(backtest.config.extra, "enable_profiler")

    def test_resume_mode_changes_nothing(self, resume):
        assert verbset.enable_profile(["f"]) is None
        assert not hasattr(resume.config.extra, "enable_profiler")


class TestSetBenchmark:
    def test_sets_and_streams(self, backtest, on_init):
        assert verbset.set_benchmark("000300.SH") is None
        assert backtest.config.base.benchmark == "000300.SH"
        assert recorder.in_log.records == [{"type": "BENCHMARK", "datetime": None, "message": "000300.SH"}]

    @pytest.mark.parametrize("bad", ["NOPE.SH", 300, None])
    def test_unknown_instrument_raises_before_setting(self, backtest, on_init, bad):
        with pytest.raises(InvalidArgument):
            verbset.set_benchmark(bad)
        assert backtest.config.base.benchmark is None and recorder.in_log.records == []

    def test_resume_mode_skips_check_and_setting(self, resume, on_init):
        assert verbset.set_benchmark("NOPE.SH") is None
        assert resume.config.base.benchmark is None

    def test_refused_outside_init_in_both_modes(self, mode):
        env = make_env(mode)
        try:
            with pytest.raises(RuntimeError, match="set_benchmark"):
                verbset.set_benchmark("000300.SH")
            assert env.config.base.benchmark is None
        finally:
            Environment.del_instance()


class TestSetLogLevel:
    @pytest.mark.parametrize("level, is_limit", [("info", True), ("warn", False), ("error", True)])
    def test_valid_levels_pass_through(self, monkeypatch, level, is_limit):
        seen = []
        monkeypatch.setattr(recorder.log, "set_limited", lambda *a: seen.append(a))
        args = (level,) if is_limit is True else (level, is_limit)
        assert verbset.set_log_level(*args) is None
        assert seen == [(level, is_limit)]

    @pytest.mark.parametrize("level", ["INFO", "Warn", "debug", "", 1, None])
    def test_other_levels_only_warn(self, monkeypatch, level):
        seen = []
        monkeypatch.setattr(recorder.log, "set_limited", lambda *a: seen.append(a))
        assert verbset.set_log_level(level) is None
        assert seen == []
        assert recorder.log.records == [
            ("warning", "set_log_level(level)使用方法错误，请查看API文档 level must is ('info','warn','error')")]


class TestRecord:
    def test_calls_merge_until_emptied(self, backtest):
        verbset.record(a=1, b=2)
        verbset.record(c=3)
        verbset.record(a=10)
        assert backtest.record_dict == {"a": 10, "b": 2, "c": 3}
        backtest.record_dict = {}
        verbset.record(d=4)
        assert backtest.record_dict == {"d": 4}

    def test_empty_call_on_empty_dict_gives_new_dict(self, backtest):
        before = backtest.record_dict
        verbset.record()
        assert backtest.record_dict == {} and backtest.record_dict is not before

    def test_without_environment_does_nothing(self):
        assert Environment._env is None
        assert verbset.record(a=1) is None

    @pytest.mark.parametrize("func", [verbset.record, verbset.record_json])
    def test_positional_arguments_refused(self, backtest, func):
        with pytest.raises(TypeError, match="positional"):
            func(1)

    def test_record_json_texts(self, backtest):
        verbset.record_json(d={"k": [1, 2]}, s="上证", n=1.5)
        assert backtest.record_dict == {"d": '{"k": [1, 2]}', "s": '"\\u4e0a\\u8bc1"', "n": "1.5"}
        assert list(backtest.record_dict) == ["d", "s", "n"]

    def test_record_json_unencodable_records_nothing(self, backtest):
        with pytest.raises(TypeError):
            verbset.record_json(a=1, b=object())
        assert backtest.record_dict == {}

    def test_record_json_goes_through_exported_record(self, backtest, monkeypatch):
        seen = []
        monkeypatch.setattr(verbset, "record", lambda **kw: seen.append(kw))
        verbset.record_json(x=[1])
        assert seen == [{"x": "[1]"}] and backtest.record_dict == {}
