"""A fake broker gateway on 127.0.0.1 speaking the session transport of
corvane.mod.tradeapi.sdk.client, for tests.

Use::

    from support.fake_gateway import FakeGateway, Reply

    with FakeGateway(begin=b"\\x0f", auth_code="CODE") as gw:
        gw.rpc("rpc.trader.futures", "query_asset", lambda args, meta: {"available": 1.0})
        gw.rpc("rpc.trader.futures", "query_position", lambda args, meta: [Reply({...}), Reply({...})])
        ... GatewaySession("127.0.0.1", gw.port, begin=b"\\x0f") ...
        gw.calls[-1]          # (meta dict, args) of each request, in order

- A handler returns the reply data (success), a ``Reply(data, code, text)``,
  or for a stream a list of replies (data or ``Reply``); the last one is
  marked as the stream's end. Raising ``Refuse(code, text)`` answers with
  that error and no data. Calls without a handler get code 404.
- ``begin``: the bytes a client must send first; anything else is dropped.
- ``auth_code``: the authorisation code the client authentication must
  carry (None: any). ``users``: client ids allowed to log in (None: any).
- ``refuse``: step name ("protocol_auth", "client_auth", "client_login") to
  (code, text) answered instead of success.
- ``compress`` / ``encryption``: the payload codecs named in the
  confirmation (CompressType / EncryptionType members).
- ``heartbeats``: a heartbeat packet goes before every reply.
- ``investor_key``: what the default "rpc.account" "login" answers.
- ``logins``, ``client_auths``: the UserAuthReq and ClientAuthReq received;
  ``connections``: the begin bytes each connection sent.
"""
import collections
import json
import socket
import struct
import threading

from corvane.mod.tradeapi.sdk.common.compress import CompressType, compress_facory
from corvane.mod.tradeapi.sdk.common.encryption import EncryptionType, encryption_factory
from corvane.mod.tradeapi.sdk.common.enums import PacketType
from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg, wireframe

# The password key and authorisation code the trading tests use.
PASSWORD_KEY = "k3y!8chr"
AUTH_CODE = "GW-AUTH-CODE-77"

_HEADER = struct.Struct("<IB")
_U32 = struct.Struct("<I")
_KEYS = {}


def _rsa_pair():
    if not _KEYS:
        from Crypto.PublicKey import RSA
        key = RSA.generate(1024)
        _KEYS["pair"] = (key.publickey().export_key().decode(), key.export_key().decode())
    return _KEYS["pair"]


class Reply(object):
    def __init__(self, data=None, code=0, text=""):
        self.data, self.code, self.text = data, code, text


class Refuse(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


class FakeGateway(object):
    def __init__(self, port=0, begin=b"", auth_code=None, users=None, compress=CompressType.Snappy,
                 encryption=EncryptionType.DesBase64, investor_key=123456):
        self.port = port
        self.begin = begin
        self.auth_code = auth_code
        self.users = users
        self.compress = compress
        self.encryption = encryption
        self.investor_key = investor_key
        self.heartbeats = False
        self.refuse = {}
        self.calls = []
        self.logins = []
        self.client_auths = []
        self.connections = []
        self.raw_reply = None  # bytes sent as the next reply packet, unchecked
        self._handlers = {("rpc.account", "login"): self._login}
        self._server = None
        self._threads = []
        self._stop = threading.Event()

    # -- set-up ---------------------------------------------------------------------
    def rpc(self, service, method, handler):
        self._handlers[(service, method)] = handler

    def _login(self, args, meta):
        return {"login": {"investor_key": self.investor_key}}

    # -- life cycle -----------------------------------------------------------------
    def start(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", self.port))
        server.listen(8)
        server.settimeout(0.1)
        self._server = server
        self.port = server.getsockname()[1]
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        if self._server is not None:
            self._server.close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    # -- one connection -------------------------------------------------------------
    def _serve(self, conn):
        conn.settimeout(0.1)
        state = {"key": None}
        try:
            got = self._read(conn, len(self.begin))
            self.connections.append(got)
            if got != self.begin:
                return
            while not self._stop.is_set():
                head = self._read(conn, _HEADER.size)
                if head is None:
                    return
                length, ptype = _HEADER.unpack(head)
                body = self._read(conn, length - 1)
                if body is None:
                    return
                if not self._packet(conn, state, ptype, body):
                    return
        except OSError:
            return
        finally:
            conn.close()

    def _read(self, conn, n):
        chunks = []
        while n:
            if self._stop.is_set():
                return None
            try:
                chunk = conn.recv(n)
            except socket.timeout:
                continue
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def _send(self, conn, ptype, body):
        if self.heartbeats:
            conn.sendall(_HEADER.pack(1, PacketType.Heartbeat.value))
        conn.sendall(_HEADER.pack(len(body) + 1, ptype.value) + body)

    def _packet(self, conn, state, ptype, body):
        payload = wireframe.decode(body)
        if ptype == PacketType.ProtocolConfirm.value:
            pub, _ = _rsa_pair()
            rsp = credmsg.ProtocolConfirmRsp(protocol_content=pub, compress_type=self.compress.value,
                                             encryption_type=self.encryption.value)
            self._send(conn, PacketType.ProtocolConfirm, wireframe.encode(rsp))
        elif ptype == PacketType.ProtocolAuth.value:
            req = credmsg.ProtocolAuthReq.FromString(payload)
            code, text = self.refuse.get("protocol_auth", (0, ""))
            if not code:
                _, pri = _rsa_pair()
                key = encryption_factory(EncryptionType.RsaBase64).decode(req.content_pwd.encode(), pri)
                if key == "ERROR":
                    code, text = 1, "密钥无效"
                else:
                    state["key"] = key.decode("ascii")
            self._send(conn, PacketType.ProtocolAuth, wireframe.encode(credmsg.ProtocolAuthRsp(code=code, message=text)))
        elif ptype == PacketType.Auth.value:
            req = credmsg.ClientAuthReq.FromString(payload)
            self.client_auths.append(req)
            code, text = self.refuse.get("client_auth", (0, ""))
            if not code and self.auth_code is not None and req.auth_code != self.auth_code:
                code, text = 403, "授权码无效"
            rsp = credmsg.ClientAuthRsp(code=code, message=text, socket_id=2 ** 63 + 5)
            self._send(conn, PacketType.Auth, wireframe.encode(rsp))
        elif ptype == PacketType.Login.value:
            req = loginmsg.UserAuthReq.FromString(payload)
            self.logins.append(req)
            code, text = self.refuse.get("client_login", (0, ""))
            if not code and self.users is not None and req.client_id not in self.users:
                code, text = 401, "用户未授权"
            rsp = loginmsg.UserAuthRsp(client_id=req.client_id, code=code, message=text.encode("utf-8"), client_key=7)
            self._send(conn, PacketType.Login, wireframe.encode(rsp))
        elif ptype == PacketType.Request.value:
            self._request(conn, state, body)
        else:
            return False
        return True

    def _pack(self, state, value):
        if value is None:
            return b""
        packed = compress_facory(self.compress).compress(json.dumps(value).encode("utf-8"))
        if self.encryption is EncryptionType.DesBase64:
            return encryption_factory(self.encryption).encode(packed, state["key"])
        return encryption_factory(self.encryption).encode(packed)

    def _unpack(self, state, payload):
        if self.encryption is EncryptionType.DesBase64:
            packed = encryption_factory(self.encryption).decode(payload, state["key"])
        else:
            packed = encryption_factory(self.encryption).decode(payload)
        return json.loads(compress_facory(self.compress).uncompress(packed))

    def _request(self, conn, state, body):
        (n,) = _U32.unpack_from(body)
        meta = envelmsg.RequestMeta.FromString(wireframe.decode(body[4:4 + n]))
        args = self._unpack(state, body[4 + n:])
        meta_dict = {f.name: getattr(meta, f.name) for f in meta.DESCRIPTOR.fields}
        self.calls.append((meta_dict, args))
        if self.raw_reply is not None:
            raw, self.raw_reply = self.raw_reply, None
            conn.sendall(raw)
            return
        handler = self._handlers.get((meta.service_name, meta.method_name))
        try:
            if handler is None:
                raise Refuse(404, "未知方法: %s.%s" % (meta.service_name, meta.method_name))
            result = handler(args, meta_dict)
        except Refuse as e:
            result = Reply(None, e.code, e.text)
        replies = result if isinstance(result, list) else [result]
        if not replies:
            replies = [Reply(None, 1, "结果为空")]
        for i, r in enumerate(replies):
            if not isinstance(r, Reply):
                r = Reply(r)
            rsp = envelmsg.ResponseMeta(error_code=r.code, error_text=r.text.encode("utf-8"),
                                        is_last=i == len(replies) - 1, context_id=meta.context_id,
                                        service_name=meta.service_name, method_name=meta.method_name)
            frame = wireframe.encode(rsp)
            self._send(conn, PacketType.Response, _U32.pack(len(frame)) + frame + self._pack(state, r.data))


def reply_packet(meta, payload):
    """A raw Response packet (for replies the fake would not make itself)."""
    frame = wireframe.encode(meta)
    body = _U32.pack(len(frame)) + frame + payload
    return _HEADER.pack(len(body) + 1, PacketType.Response.value) + body


Call = collections.namedtuple("Call", "meta args")
