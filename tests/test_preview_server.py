"""The preview server under attack from the folder and from its clients: files swapped for links
while they are requested, links, names that lead out, and clients that send their request
slowly, never finish it, come more than the server takes at once, or go away mid-answer."""

import contextlib
import http.client
import os
import socket
import struct
import threading
import time

import pytest

from harbane_q5.front import preview

GUARD_SECONDS = 10  # beyond this a request, or the wait for a closed connection, is a hang
RACE_REQUESTS = 300
RACE_SECONDS = 3
POLL_SECONDS = 0.02  # how soon a server under test sees that it is to stop
SECRET = b"outside the folder"
INSIDE = b"inside the folder"
BIG_FILE = 64 << 20  # more than the sockets' buffers hold (a sparse file)


@contextlib.contextmanager
def serving(out, **limits):
    """The port of a server of `out` on loopback, serving in a thread of its own."""
    server = preview.page_server(out, 0, "127.0.0.1", **limits)
    thread = threading.Thread(target=server.serve_forever, args=(POLL_SECONDS,))
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        thread.join(GUARD_SECONDS)
        server.server_close()


def request(port, path, method="GET"):
    """Status and body of one request."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD_SECONDS)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def connect(port, sent=b"GET / HTTP/1.1\r\nHost: x\r\n"):
    """A connection that has sent `sent`, by default a request without its end."""
    client = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
    client.sendall(sent)
    return client


def closed_by_server(client, seconds):
    """Whether the server closes the connection within `seconds`."""
    client.settimeout(seconds)
    try:
        return client.recv(1) == b""
    except TimeoutError:
        return False
    except ConnectionError:
        return True


def handler_threads():
    return sum("process_request_thread" in thread.name for thread in threading.enumerate())


@pytest.fixture
def folder(tmp_path):
    """An output folder beside a secret: its page, a sprite, a sprite one folder down, a pipe,
    and links that lead out of it or stay in it."""
    (tmp_path / "secret.txt").write_bytes(SECRET)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "secret.txt").write_bytes(SECRET)
    out = tmp_path / "out"
    (out / "sub").mkdir(parents=True)
    (out / preview.PAGE).write_bytes(b"page")
    (out / "x.png").write_bytes(INSIDE)
    (out / "sub" / "caf\u00e9.png").write_bytes(INSIDE)
    os.mkfifo(out / "pipe")
    (out / "out.png").symlink_to(tmp_path / "secret.txt")
    (out / "in.png").symlink_to(out / "x.png")
    (out / "away").symlink_to(tmp_path / "elsewhere")
    (out / "sub" / "away").symlink_to(tmp_path / "elsewhere")
    (out / "here").symlink_to(out / "sub")
    return out


class TestFiles:
    @pytest.mark.parametrize("path, status, body", [
        ("/", 200, b"page"),
        ("/x.png?v=1#top", 200, INSIDE),
        ("/sub/caf%C3%A9.png", 200, INSIDE),
        ("/out.png", 404, b""),
        ("/in.png", 404, b""),  # a link even when it stays inside
        ("/away/secret.txt", 404, b""),
        ("/sub/away/secret.txt", 404, b""),
        ("/here/caf%C3%A9.png", 404, b""),
        ("/../secret.txt", 404, b""),
        ("/sub/%2e%2e/%2e%2e/secret.txt", 404, b""),
        ("/%2F" + "%2F".join(str(os.path.realpath(__file__)).split("/")[1:]), 404, b""),
        ("/x.png%00.html", 404, b""),
        ("/x.png/", 404, b""),
        ("/sub", 404, b""),
        ("/sub/", 404, b""),  # a folder without a page, and no listing
        ("/pipe", 404, b""),  # refused without waiting for a writer
        ("/missing.png", 404, b""),
    ])
    def test_only_regular_files_inside_the_folder_are_served(self, folder, path, status, body):
        with serving(folder) as port:
            got_status, got_body = request(port, path)
            assert got_status == status
            if status == 200:
                assert got_body == body
            else:
                assert SECRET not in got_body

    def test_head_gives_the_size_without_the_body(self, folder):
        with serving(folder) as port:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD_SECONDS)
            connection.request("HEAD", "/x.png")
            response = connection.getresponse()
            assert (response.status, response.getheader("Content-Length"), response.read()) \
                == (200, str(len(INSIDE)), b"")
            connection.close()

    def test_a_file_swapped_for_a_link_out_is_never_served(self, folder, tmp_path):
        # The name alternates, by atomic renames, between a regular file and a link out.
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                (folder / ".regular").write_bytes(INSIDE)
                os.replace(folder / ".regular", folder / "x.png")
                (folder / ".link").symlink_to(tmp_path / "secret.txt")
                os.replace(folder / ".link", folder / "x.png")

        swapper = threading.Thread(target=swap)
        bodies = []
        with serving(folder) as port:
            swapper.start()
            try:
                end = time.monotonic() + RACE_SECONDS
                while len(bodies) < RACE_REQUESTS and time.monotonic() < end:
                    try:
                        bodies.append(request(port, "/x.png"))
                    except ConnectionError:  # no answer: counted below
                        bodies.append((None, b""))
            finally:
                stop.set()
                swapper.join(GUARD_SECONDS)
        assert {body for status, body in bodies if status == 200} == {INSIDE}
        assert {status for status, _ in bodies} <= {200, 404}


class TestClients:
    def test_requests_not_sent_whole_in_time_are_closed(self, folder):
        seconds = 0.5
        with serving(folder, request_seconds=seconds) as port:
            silent = connect(port, b"")
            half = connect(port)
            trickling = connect(port)
            # A request that pauses but arrives whole in time is answered.
            slow = connect(port, b"GET /x.png HTTP/1.0\r\n")
            time.sleep(seconds / 3)
            slow.sendall(b"\r\n")
            assert slow.recv(1 << 16).startswith(b"HTTP/1.0 200 ")
            assert closed_by_server(silent, GUARD_SECONDS)
            assert closed_by_server(half, GUARD_SECONDS)
            # Another header every tenth of a second does not keep the connection open.
            start = time.monotonic()
            while time.monotonic() - start < GUARD_SECONDS:
                if closed_by_server(trickling, 0.1):
                    break
                with contextlib.suppress(ConnectionError):
                    trickling.sendall(b"X: y\r\n")
            else:
                pytest.fail("a trickling request was held")
            for client in (silent, half, trickling, slow):
                client.close()

    def test_connections_beyond_the_bound_wait_for_a_thread(self, folder):
        bound = 3
        with serving(folder, connections=bound) as port:
            held = [connect(port) for _ in range(bound)]
            waiting = [connect(port, b"GET /x.png HTTP/1.0\r\n") for _ in range(bound + 1)]
            deadline = time.monotonic() + GUARD_SECONDS
            while handler_threads() < bound and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)  # time enough for any further thread to start
            assert handler_threads() == bound
            # Freed threads take the waiting connections, which are then answered.
            for client in held:
                client.close()
            for client in waiting:
                client.sendall(b"\r\n")
                assert client.recv(1 << 16).startswith(b"HTTP/1.0 200 ")
                client.close()

    def test_a_client_that_goes_away_mid_answer_is_not_logged(self, folder, capsys):
        with open(folder / "big.png", "wb") as big:
            big.truncate(BIG_FILE)
        with serving(folder) as port:
            client = connect(port, b"GET /big.png HTTP/1.0\r\n\r\n")
            assert client.recv(1 << 10).startswith(b"HTTP/1.0 200 ")
            # Closed with a reset, while the server still has most of the file to send.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            deadline = time.monotonic() + GUARD_SECONDS
            while handler_threads() and time.monotonic() < deadline:
                time.sleep(0.01)
        assert capsys.readouterr().err == ""

