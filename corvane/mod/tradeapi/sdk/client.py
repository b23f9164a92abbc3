"""Stand-in for the package's gateway session transport.

One TCP connection per session, opened by the session's constructor. After
the optional `begin` bytes (sent once, right after connecting), every packet
in either direction is

    u32 LE   length of what follows
    u8       PacketType value
    ...      body

The handshake bodies are one typed-message frame (wireframe): the client sends
ProtocolConfirmReq, ProtocolAuthReq, ClientAuthReq and UserAuthReq, the
gateway answers with the matching Rsp. The gateway's confirmation names an
RSA public key (protocol_content) and the payload codecs (compress_type,
encryption_type); the protocol authentication hands the gateway a fresh
8-character DES session key, RSA-encrypted with that public key.

Request and response bodies are a u32 LE frame length, the RequestMeta or
ResponseMeta frame, then the payload: UTF-8 JSON, compressed then encrypted
with the negotiated codecs (none when the payload is empty). A reply echoes
the request's context_id; a streamed reply is a run of responses ended by
one with is_last set. Heartbeat, Push and Notice packets are skipped while a
reply is awaited; a kill packet ends the session.
"""
import ipaddress
import itertools
import json
import re
import secrets
import socket
import struct
import zlib

from corvane.mod.loomtide import setting
from corvane.mod.tradeapi.sdk.common.compress import CompressType, compress_facory
from corvane.mod.tradeapi.sdk.common.encryption import EncryptionType, encryption_factory
from corvane.mod.tradeapi.sdk.common.enums import PacketType
from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg, wireframe

_HEADER = struct.Struct("<IB")
_U32 = struct.Struct("<I")
_HOSTNAME = re.compile(r"^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$")
_SKIPPED = (PacketType.Heartbeat.value, PacketType.Push.value, PacketType.Notice.value)


class GatewayError(Exception):
    """The gateway refused a step, broke the protocol or closed the session."""


class MessageTooLarge(GatewayError):
    """A message beyond the size the session accepts."""


def check_address(ip, port):
    """The gateway address as (text, int); refuses anything but an IP address
    or a host name, and ports outside 1-65535."""
    if not isinstance(ip, str):
        raise ValueError("网关地址无效: %r" % (ip,))
    try:
        ipaddress.ip_address(ip)
    except ValueError:
        if not _HOSTNAME.match(ip):
            raise ValueError("网关地址无效: %r" % (ip,)) from None
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise ValueError("网关端口无效: %r" % (port,))
    return ip, port


def _varint(data):
    """The leading unsigned varint of `data` (the raw snappy length)."""
    value = shift = 0
    for i, byte in enumerate(data[:10]):
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value
        shift += 7
    raise GatewayError("压缩数据无效")


def _uncompress_capped(ctype, data, cap):
    """Unpacks a payload without ever holding more than `cap` bytes of it."""
    if ctype is CompressType.Zip:
        out = zlib.decompressobj(wbits=31)
        raw = out.decompress(data, cap + 1)
    elif ctype is CompressType.LZ:
        import lz4.frame
        raw = lz4.frame.LZ4FrameDecompressor().decompress(data, max_length=cap + 1)
    else:
        if ctype is CompressType.Snappy and data and _varint(data) > cap:
            raise MessageTooLarge("网关消息解压后超过上限 %d 字节" % cap)
        raw = compress_facory(ctype).uncompress(data)
    if len(raw) > cap:
        raise MessageTooLarge("网关消息解压后超过上限 %d 字节" % cap)
    return raw


class GatewaySession(object):
    """One authenticated connection to a broker gateway."""

    def __init__(self, ip, port, begin=b"", timeout=None, max_message_bytes=None):
        self.ip, self.port = check_address(ip, port)
        self.timeout = setting.GATEWAY_TIMEOUT if timeout is None else timeout
        self.max_message_bytes = setting.GATEWAY_MAX_MESSAGE_BYTES if max_message_bytes is None else max_message_bytes
        self._compress = CompressType.Normal
        self._encryption = EncryptionType.Normal
        self._public_key = None
        self._session_key = None
        self._contexts = itertools.count(1)
        self.socket_id = None
        self.client_key = None
        self._sock = socket.create_connection((self.ip, self.port), timeout=self.timeout)
        if begin:
            self._sock.sendall(bytes(begin))

    def __repr__(self):
        return "<GatewaySession %s:%d>" % (self.ip, self.port)

    def close(self):
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()
        # The DES codec keeps a cipher per key for the process; a session key
        # is never used again, so its cipher goes with the session.
        key, self._session_key = self._session_key, None
        if key is not None:
            encryption_factory(EncryptionType.DesBase64).key_store.pop(key, None)

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- packets ------------------------------------------------------------------
    def _send(self, ptype, body):
        if self._sock is None:
            raise GatewayError("网关会话已关闭")
        self._sock.sendall(_HEADER.pack(len(body) + 1, ptype.value) + body)

    def _read_exact(self, n):
        chunks = []
        while n:
            try:
                chunk = self._sock.recv(min(n, 1 << 20))
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.close()
                raise GatewayError("网关关闭了连接")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def _receive(self):
        """The next packet that is not a heartbeat, push or notice: (type, body)."""
        while True:
            if self._sock is None:
                raise GatewayError("网关会话已关闭")
            length, ptype = _HEADER.unpack(self._read_exact(_HEADER.size))
            if length < 1:
                self.close()
                raise GatewayError("网关数据包无效")
            if length - 1 > self.max_message_bytes:
                # The rest of the stream cannot be trusted any more.
                self.close()
                raise MessageTooLarge("网关消息 %d 字节, 超过上限 %d 字节" % (length - 1, self.max_message_bytes))
            body = self._read_exact(length - 1)
            if ptype == PacketType.kill.value:
                self.close()
                raise GatewayError("网关结束了会话")
            if ptype not in _SKIPPED:
                return ptype, body

    def _exchange(self, ptype, message, reply_cls):
        self._send(ptype, wireframe.encode(message))
        got, body = self._receive()
        if got != ptype.value:
            raise GatewayError("网关回复类型错误: %d" % got)
        reply = reply_cls()
        reply.ParseFromString(wireframe.decode(body))
        return reply

    # -- handshake ----------------------------------------------------------------
    def protocol_comfirm(self):
        rsp = self._exchange(PacketType.ProtocolConfirm, credmsg.ProtocolConfirmReq(), credmsg.ProtocolConfirmRsp)
        if rsp.protocol_type != credmsg.ProtocolConfirmRsp.RSA_DES:
            raise GatewayError("不支持的网关协议: %d" % rsp.protocol_type)
        try:
            self._compress = CompressType(rsp.compress_type)
            self._encryption = EncryptionType(rsp.encryption_type)
            compress_facory(self._compress)
            if self._encryption not in (EncryptionType.Normal, EncryptionType.Base64, EncryptionType.DesBase64):
                raise KeyError(self._encryption)
            encryption_factory(self._encryption)
        except (ValueError, KeyError):
            raise GatewayError("不支持的网关编码: compress=%d encryption=%d"
                               % (rsp.compress_type, rsp.encryption_type)) from None
        self._public_key = rsp.protocol_content
        return rsp

    def protocol_auth(self):
        if not self._public_key:
            raise GatewayError("网关未给出公钥")
        key = secrets.token_hex(4)
        sealed = encryption_factory(EncryptionType.RsaBase64).encode(key.encode("ascii"), self._public_key)
        rsp = self._exchange(PacketType.ProtocolAuth, credmsg.ProtocolAuthReq(content_pwd=sealed.decode("ascii")),
                             credmsg.ProtocolAuthRsp)
        if rsp.code != 0:
            raise GatewayError("网关协议认证失败: %s" % rsp.message)
        self._session_key = key
        return rsp

    def client_auth(self, auth_code=b"", **info):
        if isinstance(auth_code, bytes):
            auth_code = auth_code.decode("utf-8")
        req = credmsg.ClientAuthReq(auth_code=auth_code or "", host_name=socket.gethostname(), **info)
        rsp = self._exchange(PacketType.Auth, req, credmsg.ClientAuthRsp)
        if rsp.code != 0:
            raise GatewayError("客户端认证失败: %s" % rsp.message)
        self.socket_id = rsp.socket_id
        return rsp

    def client_login(self, client_id, version):
        req = loginmsg.UserAuthReq(client_id=client_id, version=version, host_name=socket.gethostname())
        rsp = self._exchange(PacketType.Login, req, loginmsg.UserAuthRsp)
        if rsp.code != 0:
            raise GatewayError("用户登录失败: %s" % rsp.message.decode("utf-8", "replace"))
        self.client_key = rsp.client_key
        return rsp

    # -- payloads -----------------------------------------------------------------
    def _pack(self, value):
        raw = json.dumps(value, ensure_ascii=False).encode("utf-8")
        packed = compress_facory(self._compress).compress(raw)
        if self._encryption is EncryptionType.DesBase64:
            return encryption_factory(self._encryption).encode(packed, self._session_key)
        return encryption_factory(self._encryption).encode(packed)

    def _unpack(self, payload):
        if not payload:
            return None
        if self._encryption is EncryptionType.DesBase64:
            packed = encryption_factory(self._encryption).decode(payload, self._session_key)
        else:
            packed = encryption_factory(self._encryption).decode(payload)
        raw = _uncompress_capped(self._compress, packed, self.max_message_bytes)
        return json.loads(raw.decode("utf-8"))

    def _request(self, meta, args):
        fields = dict(meta)
        fields["context_id"] = str(next(self._contexts))
        req = envelmsg.RequestMeta(**fields)
        frame = wireframe.encode(req)
        self._send(PacketType.Request, _U32.pack(len(frame)) + frame + self._pack(args))
        return req.context_id

    def _reply(self, context_id):
        while True:
            ptype, body = self._receive()
            if ptype != PacketType.Response.value:
                raise GatewayError("网关回复类型错误: %d" % ptype)
            if len(body) < _U32.size:
                raise GatewayError("网关回复无效")
            (n,) = _U32.unpack_from(body)
            meta = envelmsg.ResponseMeta()
            meta.ParseFromString(wireframe.decode(body[_U32.size:_U32.size + n]))
            if meta.context_id != context_id:
                continue  # the rest of an earlier, abandoned reply
            return meta, self._unpack(body[_U32.size + n:])

    def request_json(self, meta, args):
        """One call: the reply pair (ResponseMeta, decoded JSON)."""
        return self._reply(self._request(meta, args))

    def request_stream(self, meta, args):
        """One streamed call: the list of reply pairs, up to the last one."""
        context_id = self._request(meta, args)
        replies = []
        while True:
            meta_rsp, data = self._reply(context_id)
            replies.append((meta_rsp, data))
            if meta_rsp.is_last:
                return replies


class GatewayClient(object):
    """Base of the gateway clients: trading calls over the subclass's `session`."""

    def call_rpc_json(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        meta = {"service_name": service_name, "method_name": method_name,
                "channel_key": channel_key, "service_type": service_type}
        logger = getattr(self, "logger", None)
        if logger is not None:
            logger.debug("gateway_call", extra={"service_name": service_name, "method_name": method_name})
        if stream:
            return self.session.request_stream(meta, args)
        return self.session.request_json(meta=meta, args=args)
