"""What the fake HTTP services share: a threaded server on a free 127.0.0.1
port, started and stopped with the fake, and the way a reply is sent.

A fake subclasses ``LoopbackServer``, names the HTTP methods it answers in
``methods`` and answers each request in ``_serve(request)`` (the request
handler, with ``path``, ``headers``, ``rfile``), usually through
``_send(request, status, body)``. ``_secure(server)`` runs before serving
starts (to wrap the socket in TLS).

For peers that misbehave:

- ``Redirecting(status, location)`` answers every GET and POST with that
  redirect; ``requests`` holds the paths asked for.
- ``DrippingPeer(interval, lines, part="header")`` accepts connections, reads
  the request and then sends one header line (or, with ``part="body"``, one
  body byte after complete headers) every ``interval`` seconds, ``lines`` at
  most, so it ends on its own; ``connections`` counts who came.
- ``stay_on_loopback(monkeypatch)`` makes every connect to an address other
  than 127.0.0.1 / ::1 fail in-process, before any packet is sent, and returns
  the list of the addresses refused.
"""
import http.server
import socket
import threading
import time


class LoopbackServer(object):
    methods = ("GET",)
    _server = None
    _thread = None

    def start(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

        for method in self.methods:
            setattr(Handler, "do_" + method, lambda request: fake._serve(request))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._secure(self._server)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    def _secure(self, server):
        pass

    def _serve(self, request):
        raise NotImplementedError

    @staticmethod
    def _send(request, status, body, headers=None):
        """Sends a reply; ``headers`` are added, a header given as None is left out."""
        headers = dict({"Content-Length": str(len(body))}, **(headers or {}))
        try:
            request.send_response(status)
            for name, value in headers.items():
                if value is not None:
                    request.send_header(name, value)
            request.end_headers()
            request.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting


class Redirecting(LoopbackServer):
    methods = ("GET", "POST")

    def __init__(self, status, location):
        self.status = status
        self.location = location
        self.requests = []

    @property
    def url(self):
        return "http://127.0.0.1:%d/sdk/" % self.port

    def _serve(self, request):
        self.requests.append(request.path)
        length = int(request.headers.get("Content-Length") or 0)
        request.rfile.read(length)
        self._send(request, self.status, b"moved", {"Location": self.location})


class DrippingPeer(object):
    def __init__(self, interval=0.3, lines=40, part="header"):
        self.interval = interval
        self.lines = lines
        self.part = part
        self.connections = 0
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.1)
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def port(self):
        return self._sock.getsockname()[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d/sdk/" % self.port

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._running = False
        self._thread.join(self.interval * self.lines + 5)
        self._sock.close()

    def _run(self):
        while self._running:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._drip, args=(conn,), daemon=True).start()

    def _drip(self, conn):
        with conn:
            conn.settimeout(2)
            try:
                conn.recv(65536)
                if self.part == "header":
                    conn.sendall(b"HTTP/1.1 200 OK\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.lines)
                for i in range(self.lines):
                    if not self._running:
                        return
                    time.sleep(self.interval)
                    conn.sendall(b"X-Drip-%d: 1\r\n" % i if self.part == "header" else b"x")
            except OSError:
                pass  # the client gave up


def stay_on_loopback(monkeypatch):
    refused = []
    real_connect = socket.socket.connect
    real_connect_ex = socket.socket.connect_ex

    def allowed(address):
        host = address[0] if isinstance(address, tuple) else address
        return host in ("127.0.0.1", "::1", "localhost") or not isinstance(address, tuple)

    def connect(sock, address):
        if not allowed(address):
            refused.append(address)
            raise ConnectionRefusedError("test: no connection off the loopback (%r)" % (address,))
        return real_connect(sock, address)

    def connect_ex(sock, address):
        if not allowed(address):
            refused.append(address)
            return 111
        return real_connect_ex(sock, address)

    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket.socket, "connect_ex", connect_ex)
    return refused
