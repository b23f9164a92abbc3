"""The run configuration: a nested dictionary read as attributes."""
import datetime

import pandas as pd

from ltengine.const import RUN_TYPE
from ltengine.environment import ConfigSection
from ltengine.utils.dict_func import deep_update

# What a run needs when the caller leaves it out.
def _defaults():
    return {
        "base": {
            "start_date": None,
            "end_date": None,
            "frequency": "1d",
            "accounts": {},
            "benchmark": None,
            "current_dt": None,
            "resume_mode": False,
            "persist": False,
            "persist_mode": "on_normal_exit",
            "run_type": None,
            "matching_type": "current_bar",
        },
        "extra": {"force_run_init_when_pt_resume": False, "log_level": "info"},
        "mod": {},
    }


# The options of each mod that its section may leave out (the framework's
# own defaults); a mod is only started when its section enables it.
_MOD_DEFAULTS = {
    "analyser": {"enabled": False, "record": True, "output_file": None, "plot": False, "plot_save_file": None,
                 "report_save_path": None},
    "loomtide": {"enabled": False, "enable_streamsink": False, "daily_last_event": None,
                 "daily_collect_trade": True},
    "realtime": {"enabled": False, "persist_path": None},
    "progress": {"enabled": False},
}


# Values that stay plain dictionaries rather than sections.
_MAPPINGS = ("accounts",)


class Config(ConfigSection):
    """The parsed configuration: sections ``base``, ``extra``, ``mod`` and
    any other the caller gave; ``base.accounts`` stays a dictionary
    (account name -> starting capital)."""


def _section(values):
    section = ConfigSection()
    for key, value in values.items():
        if isinstance(value, dict) and key not in _MAPPINGS:
            value = _section(value)
        setattr(section, key, value)
    return section


def _when(value):
    if value is None or value == "":
        return None
    if isinstance(value, datetime.datetime):  # Timestamps included: kept as given
        return value
    return pd.Timestamp(value).to_pydatetime()


def parse_config(config_args, **kwargs):
    """The configuration object of a dictionary of sections; keyword
    arguments are merged into the ``base`` section. The dictionary given is
    not changed."""
    if not isinstance(config_args, dict):
        raise TypeError("a run configuration is a dictionary of sections, not %r" % type(config_args).__name__)
    values = _defaults()
    deep_update(config_args, values)
    if kwargs:
        deep_update({"base": dict(kwargs)}, values)
    mods = values["mod"]
    if isinstance(mods, dict):
        for name, options in list(mods.items()):
            if name in _MOD_DEFAULTS and isinstance(options, dict):
                mods[name] = deep_update(options, dict(_MOD_DEFAULTS[name]))
    base = values["base"]
    if base.get("run_type") is None:
        base["run_type"] = RUN_TYPE.BACKTEST
    if not isinstance(base.get("accounts"), dict):
        raise ValueError("base.accounts must map account names to capitals, not %r" % (base.get("accounts"),))
    for key in ("start_date", "end_date", "current_dt"):
        base[key] = _when(base[key])
    config = Config()
    for name, value in values.items():
        setattr(config, name, _section(value) if isinstance(value, dict) else value)
    return config
