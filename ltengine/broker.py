"""A simulation broker: fills orders at the price board's price, charges the
account type's commission and tax deciders, and publishes each fill."""
from collections import defaultdict

from ltengine.const import ORDER_TYPE, POSITION_EFFECT, RUN_TYPE, SIDE
from ltengine.events import EVENT, Event
from ltengine.pretrade import PreTradeCheck
from ltengine.utils import is_valid_price

DEFAULT_MARGIN_RATE = 0.1


class SimulationBroker(object):
    def __init__(self, env, deciders):
        """``deciders``: account-type name -> (commission decider, tax decider)."""
        self._env = env
        self._deciders = deciders
        self._open_orders = []
        # Units opened today per (order book id, opening side): what a close
        # of the same day takes first, as close-today units.
        self._opened_today = defaultdict(int)
        self._check = PreTradeCheck(env)
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    def get_margin_rate(self, order_book_id, direction):
        instrument = self._env.get_instrument(order_book_id)
        rate = getattr(instrument, "buy_margin" if direction == "long" else "sell_margin", None)
        return DEFAULT_MARGIN_RATE if rate is None else rate

    def get_open_orders(self, order_book_id=None):
        return [o for o in self._open_orders if order_book_id is None or o.order_book_id == order_book_id]

    def submit_order(self, order):
        order.active()
        self._open_orders.append(order)
        self.match(order)
        return order

    def cancel_order(self, order):
        order.mark_cancelled("cancelled by the user", user_warn=False)
        self._forget(order)

    def match(self, order):
        env = self._env
        board = env.price_board
        if getattr(env.config.base, "run_type", None) == RUN_TYPE.PAPER_TRADING:
            price = board.get_close_price(order.order_book_id)
        else:
            price = board.get_next_open(order.order_book_id)
        if not is_valid_price(price):
            order.mark_rejected("no price for %s" % order.order_book_id)
            self._forget(order)
            return
        if order.type == ORDER_TYPE.LIMIT:
            limit = order.limit_price
            if (order.side == SIDE.BUY and price > limit) or (order.side == SIDE.SELL and price < limit):
                return  # stays open
        account = self._account(order.order_book_id)
        reason = self._check.reject_reason(order, price, account, self._deciders.get(account.type),
                                           self.get_open_orders(order.order_book_id)) \
            if account is not None else None
        if reason is not None:
            order.mark_rejected(reason)
            self._forget(order)
            return
        self._fill(order, price, order.unfilled_quantity)

    def _account(self, order_book_id):
        portfolio = self._env.portfolio
        if portfolio is None:
            return None
        return portfolio.accounts.get(self._env.get_account_type(order_book_id))

    def _fill(self, order, price, quantity):
        from corvane.mod.stock.trade import Trade
        env = self._env
        account_type = env.get_account_type(order.order_book_id)
        trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag,
                                      order.order_book_id, close_today_amount=self._close_today(order, quantity),
                                      frozen_price=order.frozen_price)
        commission, tax = self._deciders[account_type]
        # The framework prices the trade it made, then books the costs on it.
        trade._commission = commission.get_commission(trade)
        trade._tax = tax.get_tax(trade)
        order.fill(trade)
        self._check.filled(trade)
        if order.is_final():
            self._forget(order)
        account = env.portfolio.accounts[account_type] if env.portfolio is not None else None
        env.event_bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=order))
        return trade

    def _close_today(self, order, quantity):
        effect = order.offset_flag
        if effect is None:
            return 0
        if effect == POSITION_EFFECT.OPEN:
            self._opened_today[(order.order_book_id, order.side)] += quantity
            return 0
        opening = (order.order_book_id, SIDE.SELL if order.side == SIDE.BUY else SIDE.BUY)
        if effect == POSITION_EFFECT.CLOSE_TODAY or effect.name == "CLOSE_ONLY_TODAY":
            today = quantity
        else:
            today = min(quantity, self._opened_today[opening])
        self._opened_today[opening] = max(self._opened_today[opening] - today, 0)
        return today

    def _forget(self, order):
        if order in self._open_orders:
            self._open_orders.remove(order)

    def _before_trading(self, event):
        self._opened_today.clear()

    # The run's portfolio: made on the first call by the factory the run
    # gives (``portfolio_factory``), then the same object at every call.
    _portfolio = None
    portfolio_factory = None

    def get_portfolio(self):
        if self._portfolio is None and self.portfolio_factory is not None:
            self._portfolio = self.portfolio_factory()
        return self._portfolio
