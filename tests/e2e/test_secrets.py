"""The connection string's password never shows, whatever road a command takes:
the server unreachable, authentication refused, the string rejected."""

import urllib.parse

import pytest

from harness import BANNER, fatal_message, free_port
from records import load_card

PASSWORD = "Secr3tPw"
COMMANDS = [["add", "neo/42", "neo/7"], ["cards"], ["set", "abc"], ["sets"], ["update"]]


def host_port(uri: str) -> str:
    """The first host:port of a connection string, without user information."""
    hosts = urllib.parse.urlsplit(uri).netloc.rpartition("@")[2]
    return hosts.split(",")[0]


# (id, connection string with {hostport}, the texts that must not show, road)
# Roads: "reached" (add: a red line per card, status 0; the others: the fatal
# line) or "rejected" (status 2 for every command).
CASES = [
    ("down", "mongodb://varko:Secr3tPw@{down}/?authSource=admin", [PASSWORD], "reached"),
    ("down-encoded", "mongodb://varko:Secr%33t%40Pw%3A@{down}/", ["Secr3t@Pw:", "Secr%33t"],
     "reached"),
    ("auth-refused", "mongodb://varko:Secr3tPw@{server}/?authSource=admin", [PASSWORD],
     "reached"),
    ("auth-sha1", "mongodb://varko:Secr3tPw@{server}/?authMechanism=SCRAM-SHA-1", [PASSWORD],
     "reached"),
    ("auth-plain", "mongodb://varko:Secr3tPw@{server}/?authMechanism=PLAIN", [PASSWORD],
     "reached"),
    ("bad-option", "mongodb://varko:Secr3tPw@{down}/?tls=maybe", [PASSWORD], "rejected"),
    ("x509-with-password", "mongodb://varko:Secr3tPw@{down}/?authMechanism=MONGODB-X509",
     [PASSWORD], "rejected"),
    ("bad-escape", "mongodb://varko:Secr3tPw%zz@{down}/", ["Secr3tPw"], "rejected"),
    # The client quotes a password that holds an unescaped ":".
    ("unescaped-colon", "mongodb://varko:Secr3t:Pw@{down}/", ["Secr3t:Pw", "Secr3t"],
     "rejected"),
    # The same, with an "@" further on, in an option's value.
    ("unescaped-colon-at-in-option",
     "mongodb://varko:Secr3t:Pw@{down}/?authSource=admin&appname=me@home",
     ["Secr3t:Pw", "Secr3t"], "rejected"),
    # An "@" in the password, not escaped: the client would end the password at
    # the first "@" and show the rest as the host's name, so the string is refused.
    ("unescaped-at", "mongodb://varko:Secr3t@Hidd3nPart@{down}/", ["Secr3t", "Hidd3nPart"],
     "rejected"),
]


@pytest.mark.parametrize("uri, secrets, road", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_password_never_shows(varko, card_service, mongo_uri, uri, secrets, road):
    for card in (load_card("creature"), load_card("printed")):
        card_service.add_card(card)
    uri = uri.format(down=f"127.0.0.1:{free_port()}", server=host_port(mongo_uri))
    for args in COMMANDS:
        result = varko(*args, env={"MONGODB_URI": uri})
        # Host names come back in lower case.
        shown = (result.out + result.err).lower()
        for secret in secrets:
            assert secret.lower().encode() not in shown, (args, result)
        assert result.out.startswith(BANNER), (args, result)
        if road == "rejected":
            assert (result.status, result.out) == (2, BANNER), (args, result)
            assert result.err.strip() and result.err.count(b"\n") == 1, (args, result)
        elif args[0] == "add":
            # Each card meets the failure at its insert, in red, and the run goes on.
            assert (result.status, result.err) == (0, b""), (args, result)
            assert result.out[len(BANNER):].count(b"\x1b[31m") == 2, (args, result)
        else:
            assert (result.status, result.out) == (1, BANNER), (args, result)
            fatal_message(result.err)
