"""Speed of the futures trade API's per-row and per-order work, each against a
plain-Python implementation of the same rules in the same run.

(a) Query rows: `positions` over 10,000 position rows and `get_tradelogs`
    over 10,000 trade rows, as the gateway stream hands them over (reply
    metadata objects and decoded rows), through a client whose `call_rpc`
    returns the stream at once, so only the conversion is timed.
(b) Dry-run orders: 100,000 calls of `order(..., dry_run=True)`.

    PYTHONPATH=. python3 bench/bench_trading.py [--rows N] [--orders N] [--repeat R]
"""
import os
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the timing
import argparse
import datetime
import math
import random
import sys
import traceback
import types

import pandas as pd

STUDYDESK = "corvane.mod.loomtide.research.studydesk"


class Instrument(object):
    def __init__(self, symbol_hq):
        self.symbol_hq = symbol_hq


INSTRUMENTS = {}


def get_security_info(order_book_id):
    return INSTRUMENTS.get(order_book_id)


if STUDYDESK not in sys.modules:  # the research module is not needed here
    sys.modules[STUDYDESK] = types.SimpleNamespace(get_security_info=get_security_info)

from corvane.mod.loomtide.utils.paths import User  # noqa: E402
from corvane.mod.tradeapi.api import contractdesk  # noqa: E402
from corvane.mod.tradeapi.sdk.pitgate import GatewayClient  # noqa: E402
from corvane.mod.tradeapi.sdk.protogen.envelmsg import ResponseMeta  # noqa: E402
from corvane.mod.tradeapi.sdk.utils import NameDict  # noqa: E402
from corvane.utils.exception import OrderException, TradeException  # noqa: E402
from corvane.utils.logger import system_log, user_log  # noqa: E402

from _timing import best_chunk_times  # noqa: E402

contractdesk.get_security_info = get_security_info


CHUNKS = 20


def best_times(runs, repeat):
    """Time of each named run over all its chunks (`fn(c)` runs chunk c),
    each chunk counting with its best of `repeat`."""
    best = best_chunk_times(runs, repeat, range(CHUNKS))
    return {name: sum(ts) for name, ts in best.items()}


def chunked(stream):
    size = -(-len(stream) // CHUNKS)
    return [stream[i * size:(i + 1) * size] for i in range(CHUNKS)]


# --- the stream ----------------------------------------------------------------------

def position_stream(n, rnd):
    codes = ["rb%d" % (2401 + i) for i in range(200)]
    meta = ResponseMeta(error_code=0)
    return [(meta, {"instrument_id": rnd.choice(codes), "posi_direction": rnd.choice((2, 3)),
                    "position": rnd.randint(0, 20), "open_volume": rnd.randint(0, 5), "close_volume": 0,
                    "today_position": rnd.randint(0, 5), "use_margin": rnd.random() * 1e4, "frozen_margin": 0.0,
                    "average_position_cost": 3000 + rnd.random() * 1000, "position_profit": rnd.random() * 100})
            for _ in range(n)]


def trade_stream(n, rnd):
    meta = ResponseMeta(error_code=0)
    start = datetime.datetime(2024, 1, 5, 9, 0, 0)
    rows = []
    for i in range(n):
        t = start + datetime.timedelta(seconds=int(i * 19800 / n))  # a trading day of fills
        rows.append((meta, {"instrument_id": "rb2405", "order_no": "OS%06d" % i, "volume": rnd.randint(1, 9),
                            "offset_flag": "0", "direction": rnd.choice((1, 2)), "price": 3500.0 + i % 50,
                            "trade_date": "20240105", "trade_time": t.strftime("%H:%M:%S"), "commission": 1.5}))
    return rows


class StreamRpc(GatewayClient):
    def __init__(self, replies):
        self.replies = replies

    def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
        return self.replies[method_name]


class Desk(contractdesk.ContractDesk):
    def _connect_rpc(self):
        self._trader_rpc = StreamRpc({})


# --- the plain-Python implementation of the same rules ----------------------------------

SIDE_NAMES = {1: "BUY", 2: "SALE", 4: "PURCHASE", 5: "REDEEM"}


def revert(num):
    try:
        return contractdesk.SIDE(num).name
    except ValueError:
        return num


def make_return(meta, result):
    return {"success": meta.error_code == 0, "msg": meta.error_text.decode("utf-8"), "result": result}


class PyDesk(object):
    def __init__(self, rpc, order_policy=None, ignore_order_exception=False):
        self._trader_rpc = rpc
        self.order_policy = order_policy
        self.ignore_order_exception = ignore_order_exception

    def _handle_exception(self, e):
        if self.ignore_order_exception and isinstance(e, OrderException):
            user_log.error(str(e))
            return None
        raise e

    def order(self, symbol, amount, price=None, **order_params):
        if self.order_policy:
            policy = self.order_policy(symbol, amount, price)
            if policy:
                amount, price = policy.get_vary_amount(), policy.get_vary_price()
        if price and not (-math.inf < price < math.inf):
            return self._handle_exception(OrderException("委托失败: 价格输入格式错误 {}".format(price)))
        if amount == 0 or int(abs(amount)) == 0:
            user_log.warn("Symbol {} 委托失败: 委托数量不能为0".format(symbol))
            return None
        dry_run = order_params.pop("dry_run", False)
        params = {}
        if price:
            params["limit_price"] = float(price)
        params["direction"] = 2 if amount < 0 else 1
        params["order_price_type"] = 1 if price else 4
        params["volume_total_original"] = int(abs(amount))
        hq = getattr(get_security_info(symbol.upper()), "symbol_hq", "")
        params["instrument_id"] = hq if hq else symbol
        params["comb_offset_flag"] = "0"
        params["comb_hedge_flag"] = "0"
        params.update(order_params)
        if dry_run:
            return params
        raise NotImplementedError("only dry runs are timed")

    def _stream(self, method, fail_text, ok_tag, fail_tag, convert):
        args = {}
        try:
            for pair in self._trader_rpc.call_rpc(method, args, stream=True):
                reply = make_return(*pair)
                if not reply["success"]:
                    if "结果为空" in reply["msg"]:
                        continue
                    raise TradeException(fail_text % (reply["msg"] or "参数输入有误"))
                convert(reply["result"])
            system_log.info(ok_tag, extra=dict({"status": "success"}, **args))
        except Exception:
            system_log.error(fail_tag, extra=dict({"status": "fail"}, **args))
            raise TradeException(fail_text % traceback.format_exc())

    @property
    def positions(self):
        table, weights = {}, {}

        def convert(row):
            code = row["instrument_id"].upper()
            rec = table.get(code) or NameDict()
            rec["symbol"] = code
            rec["amount"] = rec.get("amount", 0) + row["position"]
            rec["open_amount"] = rec.get("open_amount", 0) + row["open_volume"]
            rec["close_amount"] = rec.get("close_amount", 0) + row["close_volume"]
            side = "long" if row["posi_direction"] == 2 else "short"
            for key, src in (("amount", "position"), ("today_amount", "today_position"), ("margin", "use_margin"),
                             ("frozen_margin", "frozen_margin"), ("avg_price", "average_position_cost"),
                             ("pnl", "position_profit")):
                name = side + "_" + key
                if key != "avg_price":
                    rec[name] = rec.get(name, 0) + row[src]
                    continue
                w = weights.get((code, side))
                pos, cost = row["position"], row[src]
                if w is None:
                    rec[name] = rec.get(name, 0) + cost
                    weights[(code, side)] = (pos, pos * cost)
                else:
                    sp, swp = w[0] + pos, w[1] + pos * cost
                    rec[name] = cost if sp == 0 else swp / sp
                    weights[(code, side)] = (sp, swp)
            table[code] = rec

        self._stream("query_position", "账号持仓查询失败: %s", "positions_success", "positions_fail", convert)
        return table

    def get_tradelogs(self):
        out = []

        def convert(row):
            date = row.get("trade_date", "") or ""
            out.append(NameDict({
                "symbol": row["instrument_id"].upper(), "secondary_order_id": row["order_no"],
                "amount": row["volume"], "offset_flag": row["offset_flag"], "side": revert(row["direction"]),
                "trade_price": row["price"],
                "datetime": pd.Timestamp("%s%s%s" % (date, " " if date else "", row["trade_time"])),
                "commission": row["commission"]}))

        self._stream("query_trade", "账号成交查询失败: %s", "tradelogs_success", "tradelogs_fail", convert)
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--orders", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    opts = parser.parse_args()
    User.user_id = "bench"
    rnd = random.Random(7)
    replies = {"query_position": position_stream(opts.rows, rnd), "query_trade": trade_stream(opts.rows, rnd)}
    native = Desk("b", "a", "p")
    native._trader_rpc.replies = replies
    plain = PyDesk(StreamRpc(replies))
    assert native.positions == plain.positions
    assert native.get_tradelogs() == plain.get_tradelogs()
    parts = {k: chunked(v) for k, v in replies.items()}

    def query(desk, method, read):
        def run(c):
            desk._trader_rpc.replies = {method: parts[method][c]}
            read(desk)
        return run

    INSTRUMENTS.update({"RB%d" % (2401 + i): Instrument("rb%d" % (2401 + i)) for i in range(100)})
    asks = [("rb%d" % (2401 + rnd.randrange(120)), rnd.choice((-3, -1, 2, 5)), rnd.choice((None, 3500.0, 3612)))
            for _ in range(1000)]
    for s, a, p in asks:
        assert native.order(s, a, p, dry_run=True) == plain.order(s, a, p, dry_run=True)

    def orders(desk):
        def run(c):
            n, order = opts.orders // CHUNKS, desk.order
            for i in range(n):
                s, a, p = asks[i % 1000]
                order(s, a, p, dry_run=True)
        return run

    print("(a) query rows: %d position rows, %d trade rows" % (opts.rows, opts.rows))
    t = best_times({"native": query(native, "query_position", lambda d: d.positions),
                    "python": query(plain, "query_position", lambda d: d.positions)}, opts.repeat)
    print("    positions      native %8.1f ms   python %8.1f ms   ratio %.2fx" % (
        t["native"] * 1e3, t["python"] * 1e3, t["python"] / t["native"]))
    t = best_times({"native": query(native, "query_trade", lambda d: d.get_tradelogs()),
                    "python": query(plain, "query_trade", lambda d: d.get_tradelogs())}, opts.repeat)
    print("    get_tradelogs  native %8.1f ms   python %8.1f ms   ratio %.2fx" % (
        t["native"] * 1e3, t["python"] * 1e3, t["python"] / t["native"]))
    print("(b) %d dry-run orders" % opts.orders)
    t = best_times({"native": orders(native), "python": orders(plain)}, opts.repeat)
    print("    order          native %8.1f ms   python %8.1f ms   ratio %.2fx" % (
        t["native"] * 1e3, t["python"] * 1e3, t["python"] / t["native"]))


if __name__ == "__main__":
    main()
