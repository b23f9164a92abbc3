"""What the fake HTTP services share: a threaded server on a free 127.0.0.1
port, started and stopped with the fake, and the way a reply is sent.

A fake subclasses ``LoopbackServer``, names the HTTP methods it answers in
``methods`` and answers each request in ``_serve(request)`` (the request
handler, with ``path``, ``headers``, ``rfile``), usually through
``_send(request, status, body)``. ``_secure(server)`` runs before serving
starts (to wrap the socket in TLS).
"""
import http.server
import threading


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
    def _send(request, status, body):
        try:
            request.send_response(status)
            request.send_header("Content-Length", str(len(body)))
            request.end_headers()
            request.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting
