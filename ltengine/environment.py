"""The run environment: one per process, reached by ``get_instance``."""
from ltengine.events import EventBus


class ConfigSection(object):
    """A configuration section: each key is a plain attribute
    (``config.base.frequency``), nested sections included."""

    def __init__(self, values=None):
        for key, value in (values or {}).items():
            setattr(self, key, ConfigSection(value) if isinstance(value, dict) else value)

    def __repr__(self):
        return "ConfigSection(%r)" % self.__dict__


class Environment(object):
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        if isinstance(config, ConfigSection):
            # A parsed configuration (``parse_config``) is taken as it is.
            self.config = config
        else:
            config = config or {}
            self.config = ConfigSection({"base": config.get("base", {}), "extra": config.get("extra", {}),
                                         "mod": config.get("mod", {})})
        self.event_bus = EventBus()
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.broker = None
        self.portfolio = None
        self.bar_dict = None
        self.universe = []
        self.calendar_dt = None
        self.trading_dt = None
        self._account_models = {}
        self._position_models = {}
        # What a strategy records and plots during the run, and the line
        # profiler when profiling is on.
        self.record_dict = {}
        self.plot_store = None
        self.profile_deco = None
        self.mod_dict = {}
        self.benchmark_account = None

    @classmethod
    def get_instance(cls):
        return Environment._env

    @classmethod
    def del_instance(cls):
        Environment._env = None

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_universe(self):
        return self.universe

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def get_account_type(self, order_book_id):
        from corvane.mod.stock.model import account_type_of
        return account_type_of(self.get_instrument(order_book_id))

    def set_account_model(self, account_type, model):
        self._account_models[account_type] = model

    def get_account_model(self, account_type):
        return self._account_models[account_type]

    def set_position_model(self, account_type, model):
        self._position_models[account_type] = model

    def get_position_model(self, account_type):
        return self._position_models[account_type]

    def get_plot_store(self):
        return self.plot_store
