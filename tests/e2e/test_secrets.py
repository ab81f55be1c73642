"""The connection string's password never shows, whatever road a command takes:
the server unreachable, authentication refused, the string rejected."""

import random
import urllib.parse

import pytest

from testkit.harness import BANNER, fatal_message, free_port
from testkit.records import load_card

PASSWORD = "Secr3tPw"
COMMANDS = [["add", "neo/42", "neo/7"], ["cards"], ["set", "abc"], ["sets"], ["update"]]


def host_port(uri: str) -> str:
    """The first host:port of a connection string, without user information."""
    hosts = urllib.parse.urlsplit(uri).netloc.rpartition("@")[2]
    return hosts.split(",")[0]


# (id, connection string with {hostport}, the texts that must not show, road)
# Roads: "reached" (the fatal line, for add at its first insert) or "rejected"
# (status 2 for every command).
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
    # A "?" ahead of that "@" does not hide it.
    ("unescaped-question-and-at", "mongodb://admin:Tr0ub?dor@XyzzyTail42@{down}/",
     ["Tr0ub", "dor@", "XyzzyTail42"], "rejected"),
    # A password as short as a letter, or a word of the client's own messages.
    ("one-letter", "mongodb://varko:e@{down}/", [], "reached"),
    ("common-word", "mongodb://varko:refused@{down}/", [], "reached"),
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
        else:
            assert (result.status, result.out) == (1, BANNER), (args, result)
            fatal_message(result.err)


@pytest.mark.parametrize("password", ["e", "refused"])
def test_client_messages_keep_their_words_whatever_the_password(varko, card_service, password):
    for card in (load_card("creature"), load_card("printed")):
        card_service.add_card(card)
    uri = f"mongodb://varko:{password}@127.0.0.1:{free_port()}/"
    for args in COMMANDS:
        result = varko(*args, env={"MONGODB_URI": uri})
        shown = result.out + result.err
        assert b"No suitable servers found" in shown and b"connection refused" in shown, result
        assert b"****" not in shown, result


ESCAPES = {"@": "%40", "?": "%3F", "/": "%2F", "#": "%23"}


def pieces(secret: str, size: int = 4) -> set[str]:
    return {secret[i:i + size].lower() for i in range(len(secret) - size + 1)}


@pytest.mark.parametrize("char", ESCAPES)
@pytest.mark.parametrize("user, password", [
    ("varko", "{c}Secr3tPw"), ("varko", "Secr3t{c}Pw"), ("varko", "Secr3tPw{c}"),
    ("{c}Varko", "Secr3tPw"), ("var{c}ko", "Secr3tPw"),
], ids=["password-start", "password-middle", "password-end", "user-start", "user-middle"])
def test_user_information_read_two_ways_is_refused(varko, char, user, password):
    user, password = user.format(c=char), password.format(c=char)
    uri = f"mongodb://{user}:{password}@127.0.0.1:{free_port()}/?appname=me@home"
    expected = f"Invalid URI: in the user name and password, write '{char}' as {ESCAPES[char]}\n"
    for args in COMMANDS:
        result = varko(*args, env={"MONGODB_URI": uri})
        assert (result.status, result.out, result.err) == (2, BANNER, expected.encode()), args


@pytest.mark.parametrize("uri", [
    "mongodb://{server}/?appname=me@home",
    "mongodb://{server}/?tlsCAFile=/home/me@corp/ca.pem&tls=false&appname=a@b",
])
def test_an_at_in_an_option_value_is_no_user_information(varko, mongo_uri, uri):
    result = varko("cards", env={"MONGODB_URI": uri.format(server=host_port(mongo_uri))})
    assert (result.status, result.out, result.err) == (0, BANNER, b""), result


def test_no_piece_of_a_random_password_shows(varko, card_service, mongo_uri):
    """Passwords of every printable character but the blank, escaped or not,
    on each road: the server down, authentication refused, the string
    rejected by the guard or by the client."""
    for card in (load_card("creature"), load_card("printed")):
        card_service.add_card(card)
    rng = random.Random(11)
    alphabet = [chr(c) for c in range(0x21, 0x7F)]
    for i in range(40):
        password = "".join(rng.choice(alphabet) for _ in range(rng.randint(8, 20)))
        if i % 3 == 0:  # escaped as it should be, so the client takes it
            password = urllib.parse.quote(password, safe="")
        host = host_port(mongo_uri) if i % 2 else f"127.0.0.1:{free_port()}"
        args = COMMANDS[i % len(COMMANDS)]
        result = varko(*args, env={"MONGODB_URI": f"mongodb://varko:{password}@{host}/"})
        shown = (result.out + result.err).decode(errors="replace").lower()
        secrets = pieces(password) | pieces(urllib.parse.unquote(password))
        assert not [p for p in secrets if p in shown], (password, args, result)
        assert result.status in (1, 2) and result.out.startswith(BANNER), (password, result)
