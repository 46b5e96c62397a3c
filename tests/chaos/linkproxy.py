"""A TCP proxy on loopback between one host and the PostgreSQL server, whose links can be cut
in the ways networks fail, on command, per kind of connection.

Modes (for every connection, or only those of some kinds):
  pass       forward both ways
  drop       reset the connections and refuse new ones (a peer or firewall that resets)
  blackhole  forward nothing either way and close nothing (a cable cut: the peers learn it only
             by their own timeouts); what waited is forwarded when the link passes again, as TCP
             retransmission delivers it after a short cut
  delay      forward after `delay` seconds

A connection's kind is read from the application_name of its startup packet: "lock" (the
leader lock's session: "hearthd admin_port=..."), "feed" (the change feed), else "storage".
"""
import socket
import struct
import threading
import time

KINDS = ("lock", "storage", "feed")
_SSL_REQUEST = 80877103
_GSSENC_REQUEST = 80877104


def _kind_of(application_name):
    if application_name.startswith("hearthd admin_port="):
        return "lock"
    if "change feed" in application_name:
        return "feed"
    return "storage"


def _recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return buf


def _close(sock, reset=False):
    """Closes `sock` now, also while another thread waits in recv on it (a plain close would
    wait for that recv to end before the peer learns anything)."""
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def _reset(sock):
    _close(sock, reset=True)


class _Conn:
    def __init__(self, client, server):
        self.client, self.server = client, server
        self.kind = None           # until the startup packet is read
        self.closed = False

    def close(self, reset=True):
        if self.closed:
            return
        self.closed = True
        for s in (self.client, self.server):
            _close(s, reset)


class LinkProxy:
    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self._cond = threading.Condition()
        self._default = ("pass", 0.0)
        self._modes = {}                       # kind -> (mode, delay)
        self._conns = []
        self.accepted = {k: 0 for k in KINDS}
        self._stop = False
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    # -- commands ------------------------------------------------------------------------------

    def set(self, mode, kinds=None, delay=0.0):
        """Sets the mode of every connection (kinds=None) or of those of `kinds`."""
        assert mode in ("pass", "drop", "blackhole", "delay"), mode
        with self._cond:
            if kinds is None:
                self._default = (mode, delay)
                self._modes.clear()
            else:
                for k in kinds:
                    self._modes[k] = (mode, delay)
            doomed = [c for c in self._conns if mode == "drop" and
                      (kinds is None or c.kind in kinds)]
            self._cond.notify_all()
        for c in doomed:
            c.close(reset=True)

    def mode(self, kind):
        with self._cond:
            return self._modes.get(kind, self._default)

    def close(self):
        self._stop = True
        with self._cond:
            conns = list(self._conns)
            self._cond.notify_all()
        for c in conns:
            c.close(reset=False)
        self._listener.close()

    # -- forwarding ----------------------------------------------------------------------------

    def _accept_loop(self):
        while not self._stop:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.mode(None)[0] == "drop":
                _reset(client)
                continue
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            server = socket.create_connection(self.target, timeout=10)
            server.settimeout(None)
        except OSError:
            _reset(client)
            return
        conn = _Conn(client, server)
        with self._cond:
            self._conns.append(conn)
        try:
            self._startup(conn)
        except (OSError, ConnectionError, struct.error):
            conn.close()
            return
        threading.Thread(target=self._pump, args=(conn, server, client), daemon=True).start()
        self._pump(conn, client, server)

    def _startup(self, conn):
        """Passes the startup exchange through, learning the connection's kind from it."""
        while True:
            head = _recv_exact(conn.client, 8)
            length, code = struct.unpack("!ii", head)
            if code in (_SSL_REQUEST, _GSSENC_REQUEST) and length == 8:
                conn.server.sendall(head)
                conn.client.sendall(_recv_exact(conn.server, 1))
                continue
            body = _recv_exact(conn.client, length - 8)
            fields = body.split(b"\0")
            params = dict(zip(fields[0::2], fields[1::2]))
            conn.kind = _kind_of(params.get(b"application_name", b"").decode("utf-8", "replace"))
            with self._cond:
                self.accepted[conn.kind] += 1
            self._hold(conn)
            conn.server.sendall(head + body)
            return

    def _hold(self, conn):
        """Waits while the connection's kind is blackholed; resets it when dropped."""
        with self._cond:
            while not self._stop and not conn.closed:
                mode, delay = self._modes.get(conn.kind, self._default)
                if mode == "blackhole":
                    self._cond.wait(0.5)
                    continue
                if mode == "drop":
                    break
                return delay if mode == "delay" else 0.0
        conn.close(reset=True)
        raise ConnectionError("dropped")

    def _pump(self, conn, src, dst):
        try:
            while not conn.closed:
                data = src.recv(65536)
                if not data:
                    break
                delay = self._hold(conn)
                if delay:
                    time.sleep(delay)
                dst.sendall(data)
        except (OSError, ConnectionError):
            pass
        conn.close(reset=False)
        with self._cond:
            if conn in self._conns:
                self._conns.remove(conn)
