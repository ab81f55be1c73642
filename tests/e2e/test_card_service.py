"""The fake card service itself: a client that goes away, as the program does
when it ends or gives up in the middle of a reply, leaves no traceback in the
test log."""

import socket
import struct
import time

from testkit.cards import CREATURE


def test_a_client_that_goes_away_leaves_the_log_quiet(card_service, capfd):
    card_service.add_card(CREATURE)
    card_service.answer("neo/7", 200, b"x" * (1 << 20), delay=0.2, compress=False)
    for path in ("neo/42", "neo/7"):
        with socket.create_connection(("127.0.0.1", card_service.port)) as conn:
            conn.sendall(f"GET /cards/{path}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            if path == "neo/42":
                conn.recv(1)
            # Closed with a reset, a reply or its rest unread.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    deadline = time.monotonic() + 10
    while len(card_service.requests) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # past the delayed reply's write
    assert len(card_service.requests) == 2
    assert "Traceback" not in capfd.readouterr().err
