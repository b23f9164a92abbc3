"""Stand-in for the package's instrument store.

"instruments.pk" is a pickle of a list of dicts, one per instrument, whose
values are plain numbers, texts, None, lists, dicts and datetime dates. It
is read with an unpickler that builds only those: any other class or
callable named in the file is refused, so reading the file never runs code
from it.
"""
import datetime
import io
import pickle

from corvane.mod.loomtide.data.local_tables import DamagedStoreError, damaged
from corvane.mod.stock.model import INSTRUMENT_TYPE

_ALLOWED = {("datetime", "datetime"): datetime.datetime, ("datetime", "date"): datetime.date}


class _Unpickler(pickle.Unpickler):
    def find_class(self, module, name):
        try:
            return _ALLOWED[(module, name)]
        except KeyError:
            raise pickle.UnpicklingError("instruments file refers to %s.%s, which is not allowed" % (module, name))


class _DamagedPickle(DamagedStoreError, pickle.UnpicklingError):
    """A refused or garbled instruments file is both: callers may catch either."""


def load_records(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        records = _Unpickler(io.BytesIO(data)).load()
    except pickle.UnpicklingError as exc:
        raise _DamagedPickle(path, "%s: %s" % (type(exc).__name__, exc)) from exc
    except Exception as exc:  # truncated or garbled: whatever the unpickler met
        raise damaged(path, exc) from exc
    if not isinstance(records, list) or not all(isinstance(r, dict) for r in records):
        raise DamagedStoreError(path, "it does not hold a list of instrument records")
    return records


def dump_records(path, records):
    with open(path, "wb") as f:
        pickle.dump(list(records), f, protocol=4)


_TYPES = {t.value: t for t in INSTRUMENT_TYPE}
# Type texts of files written before the types took the texts the modules
# compare with: read as today's.
_OLD_TYPES = {"CS": INSTRUMENT_TYPE.CS, "INDX": INSTRUMENT_TYPE.INDX, "ETF": INSTRUMENT_TYPE.ETF,
              "LOF": INSTRUMENT_TYPE.LOF, "Future": INSTRUMENT_TYPE.FUTURE}


class InstrumentStore(object):
    """The instruments of the file at ``path``, made with ``instrument_class``
    from each record (plus ``enum_type``, the member of the record's
    ``type``); ``market`` is the data-source name the file belongs to."""

    def __init__(self, path, market, instrument_class):
        self.path = path
        self.market = market
        instruments = []
        for record in load_records(path):
            record = dict(record)
            if record.get("type") in _OLD_TYPES:
                record["type"] = _OLD_TYPES[record["type"]].value
            if "enum_type" not in record and record.get("type") in _TYPES:
                record["enum_type"] = _TYPES[record["type"]]
            instruments.append(instrument_class(record))
        self._instruments = instruments

    def get_all_instruments(self):
        return list(self._instruments)
