"""Speed of plain instance attributes (values in the instance __dict__) on
classes made by the native class builder, against an ordinary Python class
with the same bases, for each kind of class the builder makes.

    PYTHONPATH=. python3 bench/bench_attrs.py [--n N] [--dis]

Each figure is the best of several rounds, ns per `obj.field` read or
`obj.field = v` write, the loop's own cost taken off. --dis shows which
specialised instruction the read ends in on either side.
"""
import argparse
import datetime
import dis
import time
import types

from ltengine.environment import Environment

from corvane.mod.stock.decider.tax import StockTax
from corvane.mod.stock.portfolio import MixedPositions
from corvane.mod.stock.position_model.strikehold import StrikeHold
from corvane.mod.stock.trade import Trade
from corvane.mod.stock.utils.wickstamp import DateTime

REPEAT = 7


def reads(o, n):
    for _ in range(n):
        o.field; o.field; o.field; o.field; o.field
        o.field; o.field; o.field; o.field; o.field


def writes(o, n):
    for _ in range(n):
        o.field = 1; o.field = 1; o.field = 1; o.field = 1; o.field = 1
        o.field = 1; o.field = 1; o.field = 1; o.field = 1; o.field = 1


def empty(o, n):
    for _ in range(n):
        pass


def best(fn, o, n):
    t = None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn(o, n)
        dt = time.perf_counter() - t0
        t = dt if t is None or dt < t else t
    return t


def per_access(fn, o, n):
    return (best(fn, o, n) - best(empty, o, n)) / (n * 10) * 1e9


def fresh(fn):
    """A copy of `fn` with code of its own, so each side's instructions
    specialise for that side alone."""
    return types.FunctionType(fn.__code__.replace(), fn.__globals__, fn.__name__)


def python_twin(cls):
    """An ordinary class with the builder class's bases (abstract members
    filled in so it can be instantiated)."""
    abstract = set().union(*(getattr(b, "__abstractmethods__", ()) for b in cls.__bases__))
    ns = {name: (lambda self, *a: None) for name in abstract}
    return type(cls)("Py" + cls.__name__, cls.__bases__, ns)


def final_instruction(fn):
    for ins in dis.get_instructions(fn, adaptive=True):
        if ins.opname.startswith(("LOAD_ATTR", "STORE_ATTR")):
            return ins.opname
    return "?"


def cases():
    """(label, builder class, make an instance of a given class)."""
    plain_new = lambda c: c.__new__(c)  # noqa: E731
    return [
        ("object base (Trade)", Trade, plain_new),
        ("Python base (StrikeHold)", StrikeHold, plain_new),
        ("dict base (MixedPositions)", MixedPositions, lambda c: dict.__new__(c)),
        ("datetime base (DateTime)", DateTime, lambda c: c(2024, 1, 2, 9, 31)),
        ("ABCMeta path (StockTax)", StockTax, plain_new),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200000, help="loop rounds of ten accesses (default 200000)")
    ap.add_argument("--dis", action="store_true", help="show the instruction each read ends in")
    args = ap.parse_args()
    Environment({"base": {"frequency": "1d"}})
    print("%-28s %8s %8s %6s   %8s %8s %6s" % ("class", "read ns", "py ns", "ratio", "write ns", "py ns", "ratio"))
    for label, cls, make in cases():
        native, python = make(cls), make(python_twin(cls))
        row, shown = [], []
        for fn in (reads, writes):
            side = []
            for o in (native, python):
                o.field = 1.5
                f = fresh(fn)
                f(o, 100)  # warm up: let the instructions specialise
                side.append(per_access(f, o, args.n))
                shown.append(final_instruction(f))
            row += [side[0], side[1], side[0] / side[1]]
        print("%-28s %8.1f %8.1f %5.2fx   %8.1f %8.1f %5.2fx" % (label, *row))
        if args.dis:
            print("    native: %s / %s   python: %s / %s" % (shown[0], shown[2], shown[1], shown[3]))
    print("(ratio: native time over Python time; 1.00x is parity)")
    Environment.del_instance()


if __name__ == "__main__":
    main()
