"""Stand-in for the package's option account."""
from ltengine.const import DEFAULT_ACCOUNT_TYPE
from ltengine.environment import Environment
from ltengine.events import EVENT

from corvane.mod.stock.account_model.base_account import BaseAccount


def _follows_the_day(position):
    # Option position models (StrikeHold) keep the daily cycle themselves.
    return hasattr(position, "apply_settlement")


class OptionAccount(BaseAccount):
    """The option account.

    Option positions (``StrikeHold``) are driven through each trading day:
    the pre-before-trading and before-trading phases, the bar's price, every
    fill (whose result is the margin released) and the settlement, which
    re-prices each leg at the settlement price. Cash is what is neither held
    as margin nor in the legs' holding profit, so the account's value is
    cash + margin + holding profit. Other position models are booked like
    cash holdings (margin is not modelled for them).
    """

    type = DEFAULT_ACCOUNT_TYPE.OPTION.name

    def register_event(self):
        super(OptionAccount, self).register_event()
        event_bus = Environment.get_instance().event_bus
        event_bus.add_listener(EVENT.BEFORE_TRADING, self._on_before_trading)
        event_bus.add_listener(EVENT.PRE_BAR, self._on_pre_bar)

    def _options(self):
        return [p for p in self._positions.values() if _follows_the_day(p)]

    @staticmethod
    def _holding_value(position):
        """Margin plus the holding profit of both legs at the current price."""
        price, multiplier = position.last_price, position.contract_multiplier
        buy = (price - position.buy_avg_holding_price) * position.buy_quantity * multiplier
        sell = (position.sell_avg_holding_price - price) * position.sell_quantity * multiplier
        return position.margin + buy + sell

    @property
    def margin(self):
        total = 0
        for position in self._options():
            total = total + position.margin
        return total

    @property
    def total_value(self):
        total = self._total_cash
        for position in self._positions.values():
            if _follows_the_day(position):
                total = total + self._holding_value(position)
            else:
                total = total + position.market_value
        return total

    def apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        position = self._positions.get_or_create(trade.order_book_id)
        if not _follows_the_day(position):
            return super(OptionAccount, self).apply_trade(trade)
        realized = position.buy_realized_pnl + position.sell_realized_pnl
        released = position.apply_trade(trade)
        realized = position.buy_realized_pnl + position.sell_realized_pnl - realized
        cost = trade.transaction_cost
        self._total_cash = self._total_cash + released + realized - cost
        self._transaction_cost = self._transaction_cost + cost
        self._backward_trade_set.add(trade.exec_id)

    def _before_trading(self, event):
        # The previous day's settled state ends before the new day trades.
        super(OptionAccount, self)._before_trading(event)
        for position in self._options():
            position.end_settlement()
            position.start_pre_before_trading()

    def _on_before_trading(self, event):
        for position in self._options():
            position.end_pre_before_trading()
            position.start_before_trading()

    def _on_pre_bar(self, event):
        for position in self._options():
            position.end_before_trading()
            position.update_last_price()

    def _on_settlement(self, event):
        for position in self._options():
            position.record_holding_price()
            position.start_settlement()
            position.update_settle_price()
            value = self._holding_value(position)
            position.apply_settlement()
            # Re-pricing the legs moves their value between margin and cash.
            self._total_cash = self._total_cash + value - self._holding_value(position)
        for order_book_id, position in list(self._positions.items()):
            if _follows_the_day(position):
                empty = position.buy_quantity == 0 and position.sell_quantity == 0
            else:
                empty = position._quantity == 0
            if empty:
                del self._positions[order_book_id]
