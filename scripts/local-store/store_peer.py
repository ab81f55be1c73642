"""Who serves a Unix domain socket, as the kernel tells it (SO_PEERCRED on
Linux; LOCAL_PEERPID and LOCAL_PEERCRED on macOS), and whether it answers.
"""

from __future__ import annotations

import socket
import struct
import sys

# Linux's struct ucred: pid_t pid, uid_t uid, gid_t gid.
UCRED = struct.Struct("=iII")
# macOS's sys/un.h and sys/ucred.h: SOL_LOCAL 0, LOCAL_PEERCRED 1, LOCAL_PEERPID 2, and
# struct xucred: u_int cr_version (XUCRED_VERSION 0), uid_t cr_uid, short cr_ngroups,
# gid_t cr_groups[NGROUPS 16].
SOL_LOCAL, LOCAL_PEERCRED, LOCAL_PEERPID = 0, 1, 2
XUCRED = struct.Struct("=IIh2x16I")
PID = struct.Struct("=i")


def peer(sock: socket.socket, system: str = sys.platform) -> tuple[int, int]:
    """The pid and user id of the process at the other end of `sock`."""
    if system == "linux":
        pid, uid, _ = UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                   UCRED.size))
        return pid, uid
    if system == "darwin":
        version, uid = XUCRED.unpack(sock.getsockopt(SOL_LOCAL, LOCAL_PEERCRED,
                                                     XUCRED.size))[:2]
        if version != 0:
            raise OSError(f"unknown struct xucred version {version}")
        (pid,) = PID.unpack(sock.getsockopt(SOL_LOCAL, LOCAL_PEERPID, PID.size))
        return pid, uid
    raise OSError(f"this system ({system}) does not tell who serves a socket")


OP_MSG = 2013
HEADER = struct.Struct("<iiii")  # length, request id, response to, op code


def message(command: str, request: int = 1) -> bytes:
    """An OP_MSG of the command {`command`: 1, $db: "admin"}."""
    name = command.encode()
    body = (b"\x10" + name + b"\0" + struct.pack("<i", 1)
            + b"\x02$db\0" + struct.pack("<i", 6) + b"admin\0")
    document = struct.pack("<i", len(body) + 5) + body + b"\0"
    sections = struct.pack("<I", 0) + b"\0" + document
    return HEADER.pack(HEADER.size + len(sections), request, 0, OP_MSG) + sections


def answers(sock: socket.socket, command: str) -> bool:
    """Whether the server on `sock` answers `command` within the socket's
    timeout (its reply is read whole, and not decoded)."""
    request = 1
    sock.sendall(message(command, request))
    received = b""
    while len(received) < HEADER.size:
        chunk = sock.recv(HEADER.size - len(received))
        if not chunk:
            return False
        received += chunk
    length, _, response_to, op_code = HEADER.unpack(received)
    if response_to != request or op_code != OP_MSG or not HEADER.size <= length <= 1 << 20:
        return False
    left = length - HEADER.size
    while left > 0:
        chunk = sock.recv(min(left, 65536))
        if not chunk:
            return False
        left -= len(chunk)
    return True
