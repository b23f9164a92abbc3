"""A moving-average rule over four stocks of the sample market: a stock is
held (a quarter of the portfolio) while its 5-bar average close is above its
20-bar average, and sold when it falls below. Bars are days in a daily run,
minutes in a minute run; shares bought today are sold from the next trading
day on, as a stock account allows."""
STOCKS = ["000001.XSHE", "000858.XSHE", "601318.XSHG", "600000.XSHG"]
FAST, SLOW = 5, 20


def init(context):
    context.closes = {s: [] for s in STOCKS}
    context.bought_on = {}


def handle_bar(context, bar_dict):
    portfolio = context.portfolio
    budget = portfolio.total_value / len(STOCKS) * 0.95
    for stock in STOCKS:
        close = bar_dict[stock].close
        if not close == close or close <= 0:  # no price: suspended
            continue
        seen = context.closes[stock]
        seen.append(close)
        del seen[:-SLOW]
        if len(seen) < SLOW:
            continue
        fast, slow = sum(seen[-FAST:]) / FAST, sum(seen) / SLOW
        held = portfolio.positions[stock].quantity
        today = context.now.date()
        if fast > slow and not held:
            order_target_shares(stock, int(budget / close) // 100 * 100)
            context.bought_on[stock] = today
        elif fast < slow and held and context.bought_on.get(stock) != today:
            order_target_shares(stock, 0)
