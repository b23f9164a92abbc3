"""Order functions of the strategy API: orders go through the run's
portfolio and broker, and the order-creation event is published first."""
import math

from ltengine.api.api_base import decorate_api_exc
from ltengine.environment import Environment
from ltengine.events import EVENT, Event
from ltengine.pretrade import real_amount, round_shares
from ltengine.utils import patch_user_exc


def _style(price):
    from corvane.mod.stock.order import LimitOrder, MarketOrder
    return MarketOrder() if price is None else LimitOrder(price)


def _instrument(id_or_ins):
    env = Environment.get_instance()
    instrument = env.data_proxy.instruments(id_or_ins) if isinstance(id_or_ins, str) else id_or_ins
    if instrument is None or not hasattr(instrument, "order_book_id"):
        raise patch_user_exc(ValueError("no instrument %r" % (id_or_ins,)))
    return instrument


def _submit(instrument, quantity, price, target=False):
    """Orders ``quantity`` units (the change of the holding, or with
    ``target`` the holding to reach), rounded down to the round lot."""
    env = Environment.get_instance()
    order_book_id = instrument.order_book_id
    order = env.portfolio.order(order_book_id, round_shares(instrument, quantity), _style(price), target)
    if order is None:
        return None
    account = env.portfolio.accounts.get(env.get_account_type(order_book_id))
    env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, account=account, order=order))
    env.broker.submit_order(order)
    return order


@decorate_api_exc
def order_shares(id_or_ins, amount, price=None):
    """Buys (``amount`` > 0) or sells that many units; a limit order when
    ``price`` is given. Returns the order, None when there is nothing to do."""
    return _submit(_instrument(id_or_ins), real_amount(amount), price)


@decorate_api_exc
def order_value(id_or_ins, cash_amount, price=None):
    """Buys (or sells, for a negative amount) the round lots that
    ``cash_amount`` pays for at ``price`` or the current close."""
    env = Environment.get_instance()
    real_amount(cash_amount, "cash_amount")
    instrument = _instrument(id_or_ins)
    order_book_id = instrument.order_book_id
    reference = price if price is not None else env.bar_dict[order_book_id].close
    if not reference or math.isnan(reference):
        raise patch_user_exc(ValueError("no price for %s" % order_book_id))
    return _submit(instrument, cash_amount / reference, price)


@decorate_api_exc
def order_target_shares(id_or_ins, amount, price=None):
    """Brings the holding to ``amount`` units."""
    return _submit(_instrument(id_or_ins), real_amount(amount), price, target=True)


__all__ = ["order_shares", "order_value", "order_target_shares"]
