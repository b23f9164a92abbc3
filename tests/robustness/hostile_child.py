"""Calls everything one extension module defines with hostile arguments, in
a child interpreter of its own, with faulthandler on.

    python hostile_child.py MODULE SEED OUTDIR

Before each call the call's description is written over the file
OUTDIR/current, so that when the interpreter dies (faulthandler's dump goes
to OUTDIR/fault) the parent can name the callable and the arguments that
killed it. SystemErrors (raised, or reported as unraisable) are collected
in OUTDIR/result.json; ordinary exceptions are the expected answer.

Nothing leaves the machine: every connect and name lookup other than
loopback is refused in-process, and the platform and gateway settings point
at a closed port on 127.0.0.1 (the parent sets them in the environment).
"""
import faulthandler
import gc
import json
import math
import os
import random
import socket
import sys
import time
import types

MODNAME, SEED, OUT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
FAULT = open(os.path.join(OUT, "fault"), "w")
faulthandler.enable(file=FAULT, all_threads=True)
CURRENT = os.open(os.path.join(OUT, "current"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
SLOT = 4096
# Seconds one callable (all its calls) may take before its stacks are dumped
# and the child ends: a call that blocks is reported like a crash.
GROUP_TIMEOUT = float(os.environ.get("HOSTILE_GROUP_TIMEOUT", "30"))

# Callables that block by design (qualified name in the module -> why). They
# are not called.
BLOCKING = {
    "corvane.mod.realtime.realtime": {
        "RealtimeService.start": "runs the day's loop, sleeping until the session's end",
        "RealtimeService.run": "the day's loop: sleeps until the session's start, then minute by minute",
        "RealtimeService.run_target": "the day's loop, waking at the target times",
        "realtime_trade": "makes a service and starts its day's loop",
    },
}

# Callables whose work grows with the square of a text's or a list's length,
# as the same Python code's does: they get every value but the huge ones.
QUADRATIC = {
    "corvane.mod.loomtide.research.studydesk": {
        "normalize_symbol": "re.search('[a-z,A-Z]*\\d+') backtracks from each place of a text without digits"},
    "corvane.mod.stock.data.quickfeed": {"QuickFeed.normalize_instryment": "the same symbol pattern"},
    "corvane.mod.realtime.brokershim": {"_clean_positions": "`in` on the broker's list for each held code"},
    "corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer": {
        "Ratiometer.getWhiteMeasureList": "`in` on the black list for each white one",
        "Ratiometer.batchMeasure": "`in` on the black list for each white one"},
}

# Qualified names left out of this run (comma-separated), to hunt past a
# fault already known while it is being mended.
SKIP = set(filter(None, os.environ.get("HOSTILE_SKIP", "").split(",")))


# --- the network stays on this machine ------------------------------------------

def _loopback(host):
    return host in ("127.0.0.1", "localhost", "::1", "") or str(host).startswith("127.")


_connect, _connect_ex, _getaddrinfo = socket.socket.connect, socket.socket.connect_ex, socket.getaddrinfo


def _guard_connect(self, address):
    if isinstance(address, tuple) and not _loopback(address[0]):
        raise ConnectionRefusedError("hostile-call harness: only loopback connects")
    return _connect(self, address)


def _guard_connect_ex(self, address):
    if isinstance(address, tuple) and not _loopback(address[0]):
        return 111
    return _connect_ex(self, address)


def _guard_getaddrinfo(host, *args, **kwargs):
    if not _loopback(host if not isinstance(host, bytes) else host.decode("ascii", "replace")):
        raise socket.gaierror(socket.EAI_NONAME, "hostile-call harness: no name lookups")
    return _getaddrinfo(host, *args, **kwargs)


socket.socket.connect = _guard_connect
socket.socket.connect_ex = _guard_connect_ex
socket.getaddrinfo = _guard_getaddrinfo
socket.gethostbyname = lambda host: "127.0.0.1" if _loopback(host) else _guard_getaddrinfo(host)

# Retry loops and waits sleep for real: keep each sleep short.
_sleep = time.sleep
time.sleep = lambda seconds=0: _sleep(0.001)


# --- hostile values ---------------------------------------------------------------

class Boom(Exception):
    pass


def _raiser(name):
    def method(self, *args):
        raise Boom(name)
    method.__name__ = name
    return method


def _raising_subclass(base, dunder):
    ns = {dunder: _raiser(dunder)}
    if dunder == "__eq__":
        ns["__hash__"] = base.__hash__  # an __eq__ alone would make it unhashable
    return type("%s_%s_raises" % (base.__name__, dunder.strip("_")), (base,), ns)


RAISING = [(_raising_subclass(base, d), base) for base in (int, float, str)
           for d in ("__eq__", "__hash__", "__float__", "__index__")]


class EmptiesOnFloat(object):
    """An item whose float() empties the container holding it."""

    def __init__(self, box):
        self.box = box

    def __float__(self):
        self.box.clear()
        return 1.0

    def __index__(self):
        self.box.clear()
        return 1


class EmptiesOnEq(object):
    """A key or item whose comparison empties the container; it hashes as
    the text "a" so that a dict lookup of "a" compares with it."""

    def __init__(self, box):
        self.box = box

    def __eq__(self, other):
        self.box.clear()
        return False

    def __hash__(self):
        return hash("a")


class ListEmptiesOnGetitem(list):
    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        self.clear()
        return value


class DictEmptiesOnGetitem(dict):
    def __getitem__(self, key):
        self.clear()
        raise KeyError(key)


# Long enough that a list's item array is mapped apart (the parent fixes
# malloc's mapping threshold below this size), so that a read of it once
# freed faults at once instead of reading stale numbers.
LONG = 20000


def _list_float(n):
    box = [0.01] * n
    box[1] = EmptiesOnFloat(box)
    return box


def _list_eq(n):
    box = ["a"] * n
    box[1] = EmptiesOnEq(box)
    return box


def _dict_float():
    box = {"a": 0.01, "b": 0.02, "000001.XSHE": 0.03}
    box["b"] = EmptiesOnFloat(box)
    return box


def _dict_eq():
    box = {}
    box[EmptiesOnEq(box)] = 1.0
    box["b"] = 2.0
    return box


def _getitem_list():
    return ListEmptiesOnGetitem([0.01, 0.02, 0.03, 0.04])


def _getitem_dict():
    return DictEmptiesOnGetitem({"a": 1.0, "000001.XSHE": 2.0})


# (label, factory): a factory makes a fresh value for each call, since a call
# may consume or empty what it is given.
HOSTILE = [
    ("None", lambda: None), ("0", lambda: 0), ("-1", lambda: -1), ("2**64", lambda: 2 ** 64),
    ("nan", lambda: math.nan), ("inf", lambda: math.inf), ("-inf", lambda: -math.inf), ("''", lambda: ""),
    ("text100k", lambda: "x" * 100000), ("surrogate", lambda: "\ud800a\udfff"), ("bytes", lambda: b"\xff\x00b"),
    ("bytearray", lambda: bytearray(b"ab")), ("memoryview", lambda: memoryview(b"ab")), ("[]", lambda: []),
    ("{}", lambda: {}), ("object()", object), ("True", lambda: True), ("()", lambda: ()),
    ("set", lambda: {1}), ("type", lambda: int), ("function", lambda: (lambda *a, **k: None)),
] + [("%s(1)" % cls.__name__, (lambda cls=cls: cls(1))) for cls, _ in RAISING] + [
    ("list-empties-on-float", lambda: _list_float(8)),
    ("long-list-empties-on-float", lambda: _list_float(LONG)),
    ("list-empties-on-eq", lambda: _list_eq(8)),
    ("long-list-empties-on-eq", lambda: _list_eq(LONG)),
    ("dict-empties-on-float", _dict_float), ("dict-empties-on-eq", _dict_eq),
    ("list-empties-on-getitem", _getitem_list), ("dict-empties-on-getitem", _getitem_dict),
]
HEAVY = {"text100k", "long-list-empties-on-float", "long-list-empties-on-eq"}
LIGHT = [h for h in HOSTILE if h[0] not in HEAVY]

# Fillers for the other arguments: values a caller would pass, so that a
# hostile value in one place gets past the checks of the others.
PLAUSIBLE = [
    ("1", lambda: 1), ("1.5", lambda: 1.5), ("'000001.XSHE'", lambda: "000001.XSHE"),
    ("'2024-01-02'", lambda: "2024-01-02"), ("date", lambda: __import__("datetime").date(2024, 1, 2)),
    ("datetime", lambda: __import__("datetime").datetime(2024, 1, 3, 9, 31)), ("'1d'", lambda: "1d"),
    ("[floats]", lambda: [0.01, 0.02, -0.01, 0.03]), ("{id: 1.0}", lambda: {"000001.XSHE": 1.0}),
]


def _same_kind_filler(label):
    """A plausible filler of the same kind as a container value, so that a
    function taking two series gets the hostile one beside a sound one."""
    if "list" in label:
        n = LONG if label.startswith("long") else 8
        return "[0.02]*%d" % n, lambda: [0.02] * n
    if "dict" in label:
        return "{'a': 0.02, 'b': 0.02}", lambda: {"a": 0.02, "b": 0.02, "000001.XSHE": 0.02}
    return None


# --- the run ----------------------------------------------------------------------

system_errors = []
slowest = []  # (seconds, callable): the ten that took longest, to keep the run's time in view
counts = {"calls": 0, "callables": 0, "receivers": 0}


def note(desc):
    data = desc.encode("utf-8", "backslashreplace")[:SLOT - 1] + b"\n"
    os.pwrite(CURRENT, data.ljust(SLOT), 0)


def _unraisable(u):
    if isinstance(u.exc_value, SystemError):
        system_errors.append({"call": "unraisable in %r" % (u.object,), "error": repr(u.exc_value)})


sys.unraisablehook = _unraisable


def call(desc, fn, args=(), kwargs=None):
    counts["calls"] += 1
    note(desc)
    try:
        fn(*args, **(kwargs or {}))
    except SystemError as e:
        system_errors.append({"call": desc, "error": "%s: %s" % (type(e).__name__, e)})
    except BaseException:
        pass


def params_of(fn):
    import inspect
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None


def arg_calls(fn, rng, huge=True):
    """(description of the arguments, args, kwargs) of the calls made to `fn`:
    each hostile value in each positional place (the others filled), a few
    all-hostile rows, wrong arities and unknown keywords."""
    import inspect
    P = inspect.Parameter
    params = params_of(fn)
    if params is None:
        params = [P("args", P.VAR_POSITIONAL)]
    pos = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    star = any(p.kind is P.VAR_POSITIONAL for p in params)
    starstar = any(p.kind is P.VAR_KEYWORD for p in params)
    keywords = [p.name for p in params if p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]
    required = [p for p in pos if p.default is P.empty]
    width = max(len(pos), 1 if star else 0)
    slots = min(width, 4)

    def fillers(n):
        row = []
        for j in range(n):
            label, make = rng.choice(PLAUSIBLE)
            row.append((label, make))
        return row

    # arities and keywords
    yield "()", (), {}
    yield "(None,)*%d" % (width + 1), (None,) * (width + 1), {}
    if star:
        yield "(None,)*9", (None,) * 9, {}
    yield "(None,)*%d, nope_=1" % len(required), (None,) * len(required), {"nope_": 1}
    for name in keywords[:4]:
        label, make = rng.choice(HOSTILE)
        row = fillers(len(required))
        yield ("%s, %s=%s" % (", ".join(l for l, _ in row), name, label),
               [m() for _, m in row], {name: make()})
    if starstar:
        yield "(**{'\\ud800': 1})", (), {"\ud800": 1}
    # every hostile value in every place
    for i in range(slots):
        for label, make in HOSTILE:
            if not huge and label in HEAVY:
                continue
            n = max(i + 1, len(required))
            row = fillers(n)
            same = _same_kind_filler(label)
            if same is not None:
                row = [same] * n
            row[i] = (label, make)
            yield "(%s)" % ", ".join(l for l, _ in row), [m() for _, m in row], {}
    # rows of hostile values only
    for _ in range(4 if width else 0):
        row = [rng.choice(LIGHT) for _ in range(max(width, 1))]
        yield "(%s)" % ", ".join(l for l, _ in row), [m() for _, m in row], {}


def run_calls(where, fn, rng, qualname):
    counts["callables"] += 1
    faulthandler.dump_traceback_later(GROUP_TIMEOUT, exit=True, file=FAULT)
    started = time.monotonic()
    try:
        for desc, args, kwargs in arg_calls(fn, rng, qualname not in QUADRATIC.get(MODNAME, ())):
            call("%s%s" % (where, desc), fn, args, kwargs)
    finally:
        faulthandler.cancel_dump_traceback_later()
        slowest.append((time.monotonic() - started, where.strip()))
        slowest.sort(reverse=True)
        del slowest[10:]


# --- receivers: instances the methods are called on ----------------------------

WRONG_RETURNS = [("raise", None), ("'wrong'", "wrong"), ("object()", None)]


def subclasses(cls):
    """Subclasses of `cls` whose public methods and properties raise, or
    return a value of the wrong type."""
    made = []
    names = [n for n, raw in vars(cls).items() if (not n.startswith("__") or n in (
        "__len__", "__iter__", "__getitem__", "__contains__", "__eq__", "__float__", "__index__"))
        and (callable(raw) or isinstance(raw, (property, types.GetSetDescriptorType)))]
    for kind, value in WRONG_RETURNS:
        ns = {}
        for n in names:
            raw = vars(cls)[n]
            if kind == "raise":
                fn = _raiser(n)
            else:
                answer = object() if kind == "object()" else value

                def fn(self, *args, answer=answer, **kwargs):
                    return answer
            if isinstance(raw, (property, types.GetSetDescriptorType)):
                ns[n] = property(fn)
            elif isinstance(raw, (classmethod, types.ClassMethodDescriptorType)) or (
                    isinstance(getattr(cls, n, None), types.BuiltinMethodType)
                    and getattr(cls, n).__self__ is cls):
                ns[n] = classmethod(fn)
            elif isinstance(raw, staticmethod):
                ns[n] = staticmethod(lambda *a, fn=fn, **k: fn(None, *a, **k))
            else:
                ns[n] = fn
        if "__eq__" in ns:
            ns.setdefault("__hash__", _raiser("__hash__") if kind == "raise" else (lambda self: 7))
        try:
            made.append((kind, type(cls.__name__ + "_" + kind.strip("'()"), (cls,), ns)))
        except (TypeError, RuntimeError, AttributeError, ValueError):
            pass  # final classes, enumerations with members
        except BaseException:
            pass
    return made


def half(cls):
    try:
        return cls.__new__(cls)
    except BaseException:
        return None


def receivers(cls, rng, builders):
    """(label, instance) of: instances built the way the tests build them,
    half-initialised ones, and both of subclasses that raise or answer
    wrong."""
    out = []
    for label, build in builders.get(cls.__name__, []):
        note("%s: building %s" % (MODNAME, label))
        try:
            out.append((label, build(cls)))
        except BaseException:
            pass
    for label, build in builders.get(cls.__name__, [])[:1]:
        note("%s: building %s with hostile attributes" % (MODNAME, label))
        try:
            inst = build(cls)
            for key in sorted(getattr(inst, "__dict__", ())):
                name, make = rng.choice(LIGHT)
                inst.__dict__[key] = make()  # past any setter, as a user's __dict__ edit goes
            out.append(("%s with hostile attributes" % label, inst))
        except BaseException:
            pass
    h = half(cls)
    if h is not None:
        out.append(("%s.__new__" % cls.__name__, h))
    for kind, sub in subclasses(cls):
        h = half(sub)
        if h is not None:
            out.append(("subclass answering %s, __new__" % kind, h))
        for label, build in builders.get(cls.__name__, [])[:1]:
            note("%s: building %s of subclass %s" % (MODNAME, label, kind))
            try:
                out.append(("subclass answering %s, %s" % (kind, label), build(sub)))
            except BaseException:
                pass
    return out


def members(cls):
    """(name, kind) of the members of the class's own namespace: methods
    and properties."""
    for name, raw in list(vars(cls).items()):
        if name in ("__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__del__"):
            continue
        if isinstance(raw, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
            yield name, "property"
        elif isinstance(raw, (staticmethod, classmethod, types.ClassMethodDescriptorType)):
            yield name, "classlevel"
        elif callable(raw) and not isinstance(raw, type):
            yield name, "method"


def exercise_property(where, obj, raw):
    """Gets, sets and deletes through the class's own descriptor, which a
    subclass receiver's override would otherwise hide."""
    counts["callables"] += 1
    faulthandler.dump_traceback_later(GROUP_TIMEOUT, exit=True, file=FAULT)
    try:
        call(where + "get", raw.__get__, (obj, type(obj)))
        for label, make in HOSTILE:
            call("%sset %s" % (where, label), raw.__set__, (obj, make()))
            call("%sget after set %s" % (where, label), raw.__get__, (obj, type(obj)))
        call(where + "delete", raw.__delete__, (obj,))
        call(where + "get after delete", raw.__get__, (obj, type(obj)))
    finally:
        faulthandler.cancel_dump_traceback_later()


def main():
    rng = random.Random("%s:%d" % (MODNAME, SEED))
    started = time.monotonic()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import builders as builder_module  # noqa: E402
    from support.deliverables import walk_module

    note("%s: import" % MODNAME)
    builder_module.prepare()
    import importlib
    mod = importlib.import_module(MODNAME)
    blocking = BLOCKING.get(MODNAME, {})
    builders = builder_module.builders(MODNAME)
    walked = list(walk_module(mod, MODNAME))
    gc.collect()
    gc.freeze()  # the collections below then only walk what the calls made
    for qualname, obj in walked:
        if qualname in blocking or qualname in SKIP:
            continue
        prefix = "%s:%s " % (MODNAME, qualname)
        if isinstance(obj, type):
            run_calls(prefix, obj, rng, qualname)  # the constructor
            for label, inst in receivers(obj, rng, builders):
                counts["receivers"] += 1
                for name, kind in members(obj):
                    member = "%s.%s" % (qualname, name)
                    if member in blocking or member in SKIP:
                        continue
                    where = "%s:%s.%s on %s " % (MODNAME, qualname, name, label)
                    raw = vars(obj)[name]
                    if kind == "property":
                        exercise_property(where, inst, raw)
                        continue
                    note(where + "bind")
                    try:  # the class's own implementation, even on a subclass that overrides it
                        bound = raw.__get__(inst, type(inst))
                    except BaseException:
                        continue
                    if callable(bound):
                        run_calls(where, bound, rng, member)
        elif "." not in qualname or isinstance(obj, types.BuiltinMethodType):
            run_calls(prefix, obj, rng, qualname)  # functions, class and static methods through the class
        elif isinstance(obj, (types.FunctionType, types.MethodType)):
            run_calls(prefix, obj, rng, qualname)
        if isinstance(obj, type):
            note("%s: collecting after %s" % (MODNAME, qualname))
            gc.collect()
    note("%s: collecting" % MODNAME)
    del walked
    gc.collect()
    note("%s: done" % MODNAME)
    result = {"module": MODNAME, "system_errors": system_errors, "seconds": time.monotonic() - started,
              "slowest": slowest}
    result.update(counts)
    with open(os.path.join(OUT, "result.json"), "w") as f:
        json.dump(result, f)
    FAULT.flush()
    os._exit(0)  # threads a call left running are not waited for


if __name__ == "__main__":
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # what the calls print or log is of no interest
    main()
