"""Order functions of the strategy API: orders go through the run's
portfolio and broker, and the order-creation event is published first."""
import math

from ltengine.api.api_base import decorate_api_exc
from ltengine.environment import Environment
from ltengine.events import EVENT, Event
from ltengine.utils import patch_user_exc


def _style(price):
    from corvane.mod.stock.order import LimitOrder, MarketOrder
    return MarketOrder() if price is None else LimitOrder(price)


def _order_book_id(id_or_ins):
    env = Environment.get_instance()
    instrument = env.data_proxy.instruments(id_or_ins) if isinstance(id_or_ins, str) else id_or_ins
    if instrument is None or not hasattr(instrument, "order_book_id"):
        raise patch_user_exc(ValueError("no instrument %r" % (id_or_ins,)))
    return instrument.order_book_id


def _submit(order_book_id, quantity, price, target=False):
    env = Environment.get_instance()
    order = env.portfolio.order(order_book_id, quantity, _style(price), target)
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
    return _submit(_order_book_id(id_or_ins), int(amount), price)


@decorate_api_exc
def order_value(id_or_ins, cash_amount, price=None):
    """Buys (or sells, for a negative amount) the round lots of 100 units
    that ``cash_amount`` pays for at ``price`` or the current close."""
    env = Environment.get_instance()
    order_book_id = _order_book_id(id_or_ins)
    reference = price if price is not None else env.bar_dict[order_book_id].close
    if not reference or math.isnan(reference):
        raise patch_user_exc(ValueError("no price for %s" % order_book_id))
    lots = int(abs(cash_amount) / reference // 100)
    return _submit(order_book_id, (lots * 100) * (1 if cash_amount >= 0 else -1), price)


@decorate_api_exc
def order_target_shares(id_or_ins, amount, price=None):
    """Brings the holding to ``amount`` units."""
    return _submit(_order_book_id(id_or_ins), int(amount), price, target=True)


__all__ = ["order_shares", "order_value", "order_target_shares"]
