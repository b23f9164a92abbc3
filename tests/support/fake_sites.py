"""A fake of the broker-list and gateway-site services on 127.0.0.1, for tests.

Use::

    with FakeSites() as sites:
        sites.brokers = [{"qsname": "宏源期货", "qsid": "101", "wtid": "7"}]
        sites.sites["101"] = {"code": 0, "data": {"a": [{"ip": "127.0.0.1", "port": 9000}]}}
        GatewayClient.qs_info_url = sites.info_url
        GatewayClient.qs_site_url = sites.site_url
        sites.requests        # the paths asked for, in order

- ``brokers``: attribute dicts, one child element each (or set ``broker_xml``
  to send a document as given).
- ``sites``: qsid to the JSON object answered; unknown ids get code 1.
- ``status``: path prefix to an HTTP status answered instead.
- ``tls=True`` serves HTTPS with a fresh self-signed certificate (no client
  trusts it), to show that certificates are checked; it needs the openssl
  command.
"""
import json
import os
import subprocess
import tempfile
import urllib.parse
from xml.sax.saxutils import quoteattr

from support.loopback import LoopbackServer

INFO_PATH = "/futures/ctp_address.xml"
SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"


class FakeSites(LoopbackServer):
    def __init__(self, tls=False):
        self.tls = tls
        self.brokers = []
        self.broker_xml = None
        self.sites = {}
        self.status = {}
        self.requests = []
        self._tmp = None

    @property
    def base(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    @property
    def info_url(self):
        return self.base + INFO_PATH

    @property
    def site_url(self):
        return self.base + SITE_PATH + "?qsidList={}"

    def document(self):
        if self.broker_xml is not None:
            return self.broker_xml
        rows = "".join("<broker %s/>" % " ".join("%s=%s" % (k, quoteattr(v)) for k, v in b.items())
                       for b in self.brokers)
        return '<?xml version="1.0" encoding="UTF-8"?><brokers>%s</brokers>' % rows

    def _secure(self, server):
        if self.tls:
            import ssl
            self._tmp = tempfile.TemporaryDirectory()
            cert, key = os.path.join(self._tmp.name, "c.pem"), os.path.join(self._tmp.name, "k.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True,
                           timeout=60)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def stop(self):
        super().stop()
        if self._tmp is not None:
            self._tmp.cleanup()

    def _serve(self, request):
        self.requests.append(request.path)
        for prefix, status in self.status.items():
            if request.path.startswith(prefix):
                return self._send(request, status, b"refused")
        url = urllib.parse.urlsplit(request.path)
        if url.path == INFO_PATH:
            return self._send(request, 200, self.document().encode("utf-8"))
        if url.path == SITE_PATH:
            qsid = urllib.parse.parse_qs(url.query).get("qsidList", [""])[0]
            reply = self.sites.get(qsid, {"code": 1, "data": None})
            return self._send(request, 200, json.dumps(reply).encode("utf-8"))
        return self._send(request, 404, b"no such path")
