"""Fake quote services behind the fake platform's ``quarry_request`` endpoint.

The stock ("quotation-level2.quota") and option ("serv-shoptions.quota")
services answer with GB2312 XML, the futures services ("cnfutures.quota",
"vbkhq-serv-ugf") with JSON, each shaped as those services write them:
numbered field ids, minute times as decimal minute codes (stock, option),
packed minute codes ("vbkhq-serv-ugf") or date-time texts ("cnfutures.quota").
Bars are served for the window that the query's ``datetime`` selector names.

Use::

    quotes = FakeQuotes(fake_platform)               # registers the endpoint
    quotes.add("SH(600000)", bars)                   # bars: dicts of column -> value
    quotes.then(b"...")                              # the next reply, exactly as given
    quotes.then(PlatformError("busy", 503))          # the next call is refused
    quotes.asked                                     # (service, url, data) per call
    quotes.sent                                      # the payload of each reply

A bar holds ``trade_date`` (a datetime) and any columns of the service's
field table; ``extra`` items (id, text) are written as further XML items, so
replies can carry ids that the requests do not know.
"""
import datetime
import json

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

from support.fake_platform import PlatformError

XML_SERVICES = {"quotation-level2.quota", "serv-shoptions.quota"}
JSON_SERVICES = {"cnfutures.quota", "vbkhq-serv-ugf"}

# The services' field ids by column name.
IDS = {"trade_date": "1", "ticker": "5", "open": "7", "high": "8", "low": "9", "close": "11", "volume": "13",
       "out_size": "14", "in_size": "15", "deal_cnt": "18", "volume_num": "18", "turnover": "19",
       "avg_price": "54", "open_interest": "65", "settle": "72"}


def packed_code(t):
    return ((t.year - 1900) << 20) | (t.month << 16) | (t.day << 11) | (t.hour << 6) | t.minute


def unpack(code):
    return datetime.datetime(((code >> 20) & 0xFF) + 1900, (code >> 16) & 0xF, (code >> 11) & 0x1F,
                             (code >> 6) & 0x1F, code & 0x3F)


def decimal_code(t):
    return "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)


def window(selector):
    """(first, last, minute?) of a "12289(a-b)" or "16384(YYYYMMDD-YYYYMMDD)" selector."""
    freq, rest = selector.split("(", 1)
    a, b = rest.rstrip(")").split("-")
    if freq == "12289":
        return unpack(int(a)), unpack(int(b)), True
    first = datetime.datetime.strptime(a, "%Y%m%d")
    last = datetime.datetime.strptime(b, "%Y%m%d") + datetime.timedelta(days=1, microseconds=-1)
    return first, last, False


def xml_reply(codes, encoding="gb2312"):
    """An XML reply: ``codes`` is a list of (Code, records), each record a list
    of (id, text) pairs; a text of None writes an Item without Value."""
    out = ['<?xml version="1.0" encoding="%s"?>' % encoding, "<Response><DataResult>"]
    for code, records in codes:
        out.append('<CodeIndex Code="%s">' % code if code is not None else "<CodeIndex>")
        for record in records:
            out.append("<Record>")
            for item_id, text in record:
                if text is None:
                    out.append('<Item Id="%s"/>' % item_id)
                else:
                    out.append('<Item Id="%s"><Value>%s</Value></Item>' % (item_id, text))
            out.append("</Record>")
        out.append("</CodeIndex>")
    out.append("</DataResult></Response>")
    return "".join(out).encode(encoding)


def json_reply(code, table, error=None):
    return json.dumps({"error": error, "result": {"data": [{"4": code, "table": table}]}})


class FakeQuotes(object):
    def __init__(self, platform):
        self.platform = platform
        self.bars = {}      # code as asked -> bars
        self.names = {}     # code as asked -> Code written in replies
        self.queued = []
        self.asked = []
        self.sent = []
        platform.endpoint("quarry_request", self._answer)

    def add(self, code, bars, reply_code=None):
        self.bars[code] = list(bars)
        self.names[code] = reply_code if reply_code is not None else code.split("(")[-1].rstrip(")")

    def then(self, *replies):
        """Replies for the next calls, in order: bytes or text sent as the
        service's payload, a PlatformError raised, or a callable of the query."""
        self.queued.extend(replies)

    def _answer(self, service, url, data):
        self.asked.append((service, url, data))
        reply = self._reply(service, data)
        self.sent.append(reply)
        return reply

    def _reply(self, service, data):
        if self.queued:
            reply = self.queued.pop(0)
            if isinstance(reply, PlatformError):
                raise reply
            return reply(data) if callable(reply) else reply
        code = data.get("codelist", data.get("code"))
        first, last, minute = window(data["datetime"])
        ids = data["datatype"].split(",")
        bars = [b for b in self.bars.get(code, ()) if first <= b["trade_date"] <= last]
        if service in XML_SERVICES:
            return self._xml(code, bars, ids, minute)
        if service in JSON_SERVICES:
            return self._json(service, code, bars, ids, minute)
        raise PlatformError("unknown service %s" % service, 404)

    def _xml(self, code, bars, ids, minute):
        if not bars:
            return xml_reply([])
        records = []
        for bar in bars:
            record = []
            for column, value in bar.items():
                if column == "extra":
                    record.extend(value)
                    continue
                item_id = IDS.get(column)
                if item_id is None or item_id not in ids:
                    continue
                if column == "trade_date":
                    value = decimal_code(value) if minute else value.strftime("%Y%m%d")
                record.append((item_id, value))
            records.append(record)
        return xml_reply([(self.names[code], records)])

    def _json(self, service, code, bars, ids, minute):
        table = []
        for bar in bars:
            record = {}
            for column, value in bar.items():
                item_id = IDS.get(column)
                if item_id is None or item_id not in ids:
                    continue
                if column == "trade_date":
                    if minute and service == "vbkhq-serv-ugf":
                        value = packed_code(value)
                    else:
                        value = value.strftime("%Y-%m-%d %H:%M:%S")
                record[item_id] = value
            table.append(record)
        return json_reply(self.names[code], table)


class Recorder(object):
    """A logger that keeps (level, message, extra) per call."""

    def __init__(self):
        self.records = []

    def _log(level):
        def log(self, msg, *args, **kwargs):
            self.records.append((level, msg, kwargs.get("extra")))
        return log

    info = _log("info")
    warn = _log("warn")
    warning = _log("warn")
    error = _log("error")

    def of(self, message):
        return [extra for _, msg, extra in self.records if msg == message]


# Instruments of each kind, as the model module gives them.
def instrument(order_book_id, enum_type=INSTRUMENT_TYPE.CS, **quote_codes):
    return Instrument(dict(order_book_id=order_book_id, enum_type=enum_type, **quote_codes))


STOCK = instrument("600000.SH", market_hq="SH", symbol_hq="600000")
GEM = instrument("300750.SZ", market_hq="SZ", symbol_hq="300750")
BJ = instrument("830799.BJ", market_hq="BJ", symbol_hq="830799")
FUTURE = instrument("IF2401", INSTRUMENT_TYPE.FUTURE, market_hq="CFFEX", symbol_hq="IF2401")
UGF = instrument("CL2402", INSTRUMENT_TYPE.FUTURE, market_hq="UGFF", symbol_hq="CL2402")
OPTION = instrument("10006789.SH", INSTRUMENT_TYPE.OPTION, market_hq="SHOP", symbol_hq="10006789")


def minutes(day, *hhmm):
    return [datetime.datetime(day.year, day.month, day.day, int(t[:2]), int(t[2:])) for t in hhmm]
