"""A fake of the platform HTTP API on 127.0.0.1, for tests.

It speaks the platform's wire format: endpoint requests are POSTs to
``<url>api/sdk_<name>`` with a pickled dict of keyword arguments and the
headers ``serialize-type``, ``x-consumer-sdk-version`` and ``Authorization``;
replies are a pickled bytes value holding a zlib stream of either MessagePack
or a pickle (frames and other values MessagePack cannot carry); an error reply
is a non-200 status with the message text as body. Login and token refresh are
JSON POSTs to ``<url>login``.

Use::

    from support.fake_platform import FakePlatform, PlatformError, Raw

    with FakePlatform() as platform:                       # or the fixture below
        platform.endpoint("sidecache", lambda sql: frame)   # one line per endpoint
        with platform.use(lt_api):                          # lt_api talks to the fake, logged in
            ...
        platform.calls[-1].kwargs                           # what the client sent

- ``endpoint(name, handler)`` registers ``handler(**kwargs)`` for the endpoint
  ``name``; its return value is the reply. Without ``handler`` it is a decorator.
  Raise ``PlatformError(text, status=500)`` for an error reply; return
  ``Raw(body, status=200, headers=None)`` to send a body exactly as given
  (with extra headers, such as ``Location`` or ``Content-Encoding``).
- ``delay(name, seconds, times=1)`` holds back the next ``times`` replies of an
  endpoint (or of ``"login"``) for ``seconds`` before any byte is sent.
- ``users`` maps user names to passwords (``{"user": "secret"}``); a login
  issues a new token, a refresh trades a known token for a new one.
  ``notice`` (None) is sent with every login and refresh reply.
  ``check_auth`` (True) refuses endpoint requests whose bearer token the fake
  did not issue, with status 401.
- ``use(client)`` points an ``APIClient`` (``lt_api`` included) at the fake
  with a valid token held in memory only (no token file is written), and puts
  its address and token back afterwards.
- ``login_reply``: when set, the JSON object every login and refresh gets
  instead of the fake's own answer (to send refusals and odd replies).
- ``trade_api(auth_code, user_id, exp)`` registers the futures ``trade_api``
  endpoint: its "data" is the upper-case hex of JSON holding ``auth_code``
  DES-encrypted with the key the client derives from the user id, ``exp``
  and the package version.
- ``calls``: every request as it arrives, as
  ``Call(name, path, headers, kwargs, json, body)``;
  ``calls_to(name)`` keeps those of one endpoint (``"login"`` included).

The pytest fixture ``fake_platform`` starts one for a test; import it into a
conftest (``from support.fake_platform import fake_platform``).

The stock-screening question service speaks plain GET requests with query
parameters and a JSON body, so it has a small server of its own here,
``FakeScreening`` (fixture ``fake_screening``): ``reply(body, status=200)``
sets what every question gets (a dict or list is sent as JSON, bytes as
given); ``requests`` holds each request's query parameters as a dict;
``url`` is its address.
"""
import base64
import collections
import contextlib
import io
import itertools
import json
import pickle
import threading
import time
import urllib.parse
import zlib

import msgpack
import pytest

from support.loopback import LoopbackServer

Call = collections.namedtuple("Call", "name path headers kwargs json body")


class PlatformError(Exception):
    """Raised by a handler: the fake answers with this status and text."""

    def __init__(self, text, status=500):
        super().__init__(text)
        self.text = text
        self.status = status


class Raw(object):
    """A reply body sent exactly as given."""

    def __init__(self, body, status=200, headers=None):
        self.body = body
        self.status = status
        self.headers = headers


def encode_reply(value, form="auto"):
    """The wire form of a status-200 reply: pickle(zlib(msgpack or pickle))."""
    if form not in ("auto", "msgpack", "pickle"):
        raise ValueError(form)
    inner = None
    if form in ("auto", "msgpack"):
        try:
            inner = msgpack.packb(value, use_bin_type=True)
        except (TypeError, ValueError, OverflowError):
            if form == "msgpack":
                raise
    if inner is None:
        inner = pickle.dumps(value)
    return pickle.dumps(zlib.compress(inner))


class _Passport(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("a passport holds two texts only")


class FakePlatform(LoopbackServer):
    methods = ("POST",)

    def __init__(self, users=None):
        self.users = {"user": "secret"} if users is None else dict(users)
        self.notice = None
        self.check_auth = True
        self.login_reply = None
        self.calls = []
        self._handlers = {}
        self._delays = {}
        self._tokens = set()
        self._counter = itertools.count(1)
        self._lock = threading.Lock()

    @property
    def url(self):
        return "http://127.0.0.1:%d/sdk/" % self.port

    # -- set-up by tests --------------------------------------------------------
    def endpoint(self, name, handler=None):
        if handler is None:
            return lambda fn: self.endpoint(name, fn) or fn
        self._handlers[name] = handler

    def trade_api(self, auth_code, user_id, exp="20991231"):
        import hashlib
        from corvane import __version__
        from corvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
        key = hashlib.md5((user_id + exp + __version__).encode("utf-8")).hexdigest()[8:16]
        sealed = EncryptionDesBase64.encode(auth_code.encode("utf-8"), key).decode("ascii")
        data = json.dumps({"auth_code": sealed}).encode("utf-8").hex().upper()
        self.endpoint("trade_api", lambda atype: {"data": data, "exp": exp, "atype": atype})

    def delay(self, name, seconds, times=1):
        if not 0 <= seconds <= 30:
            raise ValueError("delays are kept short")
        self._delays[name] = [seconds] * times

    def issue_token(self):
        with self._lock:
            token = "token-%d" % next(self._counter)
            self._tokens.add(token)
        return token

    @contextlib.contextmanager
    def use(self, client):
        from corvane.mod.loomtide.utils.hubcall import APIClient
        saved = dict((k, client.__dict__[k]) for k in ("base_url", "_refresh_token") if k in client.__dict__)
        client.base_url = self.url
        client._refresh_token = self.issue_token()
        APIClient._get_token.cache_clear()
        try:
            yield client
        finally:
            for k in ("base_url", "_refresh_token"):
                if k in saved:
                    setattr(client, k, saved[k])
                else:
                    client.__dict__.pop(k, None)
            APIClient._get_token.cache_clear()

    def calls_to(self, name):
        return [c for c in self.calls if c.name == name]

    # -- serving ----------------------------------------------------------------
    def _serve(self, request):
        length = int(request.headers.get("Content-Length") or 0)
        body = request.rfile.read(length)
        headers = dict(request.headers.items())
        path = request.path
        if path.endswith("/login"):
            name = "login"
        elif "/api/sdk_" in path:
            name = path.rsplit("/api/sdk_", 1)[1]
        else:
            return self._send(request, 404, b"no such path")
        # Calls are recorded as they arrive, so a client that gave up waiting
        # is still counted.
        if name == "login":
            payload = json.loads(body.decode("utf-8"))
            self.calls.append(Call(name, path, headers, None, payload, body))
        else:
            # The client is ours and the server lives only in tests.
            kwargs = pickle.loads(body)
            self.calls.append(Call(name, path, headers, kwargs, None, body))
        with self._lock:
            waits = self._delays.get(name)
            wait = waits.pop(0) if waits else 0
        if wait:
            time.sleep(wait)
        if name == "login":
            status, reply = self._login(payload)
            return self._send(request, status, json.dumps(reply).encode("utf-8"))
        auth = headers.get("Authorization", "")
        if self.check_auth and not (auth.startswith("Bearer ") and auth[len("Bearer "):] in self._tokens):
            return self._send(request, 401, "令牌无效".encode("utf-8"))
        handler = self._handlers.get(name)
        if handler is None:
            return self._send(request, 404, ("未知接口: %s" % name).encode("utf-8"))
        try:
            value = handler(**kwargs)
        except PlatformError as e:
            return self._send(request, e.status, e.text.encode("utf-8"))
        except Exception as e:  # a broken handler shows up as a server error
            return self._send(request, 500, ("fake platform handler failed: %r" % e).encode("utf-8"))
        if isinstance(value, Raw):
            return self._send(request, value.status, value.body, value.headers)
        return self._send(request, 200, encode_reply(value))

    def _login(self, payload):
        if self.login_reply is not None:
            return 200, self.login_reply
        refused = {"meta": {"code": 401, "message": "认证失败"}, "data": None}
        if payload.get("action") == "login":
            try:
                username, password = _Passport(io.BytesIO(base64.b64decode(payload["passport"]))).load()
            except Exception:
                return 200, refused
            if self.users.get(username) != password:
                return 200, {"meta": {"code": 401, "message": "用户名或密码错误"}, "data": None}
        elif payload.get("action") == "refresh":
            with self._lock:
                known = payload.get("passport") in self._tokens
            if not known:
                return 200, refused
        else:
            return 400, {"meta": {"code": 400, "message": "unknown action"}, "data": None}
        return 200, {"meta": {"code": 200, "message": "ok"}, "data": {"token": self.issue_token(), "notice": self.notice}}


@pytest.fixture
def fake_platform():
    """A running fake platform for one test."""
    with FakePlatform() as platform:
        yield platform


class FakeScreening(LoopbackServer):
    """The stock-screening question service on 127.0.0.1."""

    def __init__(self):
        self.requests = []
        self._reply = (200, b"{}")

    def reply(self, body, status=200):
        if not isinstance(body, bytes):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self._reply = (status, body)

    def _serve(self, request):
        query = urllib.parse.urlsplit(request.path).query
        self.requests.append(dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))
        status, body = self._reply
        self._send(request, status, body)

    @property
    def url(self):
        return "http://127.0.0.1:%d/question" % self.port


@pytest.fixture
def fake_screening():
    """A running fake screening service for one test."""
    fake = FakeScreening().start()
    yield fake
    fake.stop()
