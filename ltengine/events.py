"""Event types, events and the event bus."""
from collections import defaultdict
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    TICK = "tick"
    ORDER_CREATION_PASS = "order_creation_pass"
    TRADE = "trade"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        return "Event(%s)" % ", ".join("%s=%r" % kv for kv in self.__dict__.items())


class EventBus(object):
    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners[event_type].insert(0, listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            # A listener returning True stops the event, as in the framework.
            if listener(event):
                break
