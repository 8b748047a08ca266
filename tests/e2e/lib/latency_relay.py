"""A slow network path in user space (the bed's kernel has no netem): LatencyRelay listens
on loopback and relays each connection to a target, waiting `delay` seconds before its
onward connect and holding every chunk `delay` seconds in each direction, in order."""
import queue
import socket
import threading
import time


class LatencyRelay:
    def __init__(self, target, delay, source="127.0.0.1"):
        self.target, self.delay, self.source = target, delay, source
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.closed.set()
        with self.lock:
            for s in [self.listener] + self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.sockets = []

    def _keep(self, s):
        with self.lock:
            if self.closed.is_set():
                s.close()
                return False
            self.sockets.append(s)
            return True

    def _accept(self):
        while not self.closed.is_set():
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            if self._keep(near):
                threading.Thread(target=self._relay, args=(near,), daemon=True).start()

    def _relay(self, near):
        if self.closed.wait(self.delay):
            return
        far = socket.socket()
        try:
            far.bind((self.source, 0))
            far.connect(self.target)
        except OSError:
            far.close()
            near.close()
            return
        if not self._keep(far):
            return
        for src, dst in ((near, far), (far, near)):
            chunks = queue.Queue()
            threading.Thread(target=self._read, args=(src, chunks), daemon=True).start()
            threading.Thread(target=self._write, args=(chunks, dst), daemon=True).start()

    def _read(self, src, chunks):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            chunks.put((time.monotonic() + self.delay, data))
            if not data:
                return

    def _write(self, chunks, dst):
        while True:
            due, data = chunks.get()
            if self.closed.wait(max(0.0, due - time.monotonic())):
                return
            try:
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
            except OSError:
                return
