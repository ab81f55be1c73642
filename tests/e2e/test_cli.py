"""Command line, console conventions and the database connection string."""

import datetime as dt

import pytest

from testkit.harness import (BANNER, MISSING_URI_MESSAGE, RED, REPO_DIR, USAGE, USAGE_SECTION,
                             VERSION, added, amount, fatal_message, not_found, red, shown)
from testkit.records import load_card

# MONGODB_URI is left out: help, version and usage errors need no database.
NO_DB = {"MONGODB_URI": None}


def _words(column: str) -> list[bytes]:
    """A column of the table: words split at single blanks, "" the empty word, \\xNN a byte."""
    return [b"" if word == '""' else word.encode().decode("unicode_escape").encode("latin-1")
            for word in column.split(" ")] if column else []


def _table() -> list:
    rows = []
    for line in (REPO_DIR / "tests" / "command_lines.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        outcome, args, *detail = line.split("\t")
        rows.append(pytest.param(outcome, _words(args), detail[0] if detail else "",
                                 id=f"{outcome}:{args}"))
    return rows


@pytest.mark.parametrize("outcome, args, detail", _table())
def test_command_line(varko, card_service, outcome, args, detail):
    result = varko(*args, env=None if outcome == "match" else NO_DB)
    if outcome != "match":
        assert (result.status, result.out, result.err) == {
            "help": (0, USAGE, b""),
            "version": (0, VERSION + b"\n", b""),
            "mismatch": (1, b"", USAGE_SECTION),
            "error": (1, b"", detail.encode() + b"\n" + USAGE_SECTION),
        }[outcome], result
        assert card_service.requests == []
        return
    # The service knows no card, so `add` names each card it was given on a red line of its own,
    # in order ("not found", or not a card path at all), and `set` names its set.
    command, *operands = _words(detail)
    assert (result.err, result.out[:len(BANNER)]) == (b"", BANNER), result
    lines = result.out[len(BANNER):].splitlines(keepends=True)
    if command == b"add":
        named = [RED + b"card: " + shown(card).encode() + b" " for card in operands]
        assert result.status == 3, result
        assert len(lines) == len(named), result
        assert all(line.startswith(name) for line, name in zip(lines, named)), result
    elif command == b"set":
        shown_set = shown(operands[0])
        assert (result.status, lines) == (3, [red(f'No cards of set "{shown_set}" in Collection.')])
    else:
        assert (result.status, lines) == (0, []), result


@pytest.mark.parametrize("outcome, args, detail", _table())
def test_a_parse_only_run_answers_as_the_program_or_names_its_command(varko, outcome, args,
                                                                       detail):
    # How scripts/varko learns whether a command line needs its local store: the grammar
    # is the program's alone.
    asked = varko(*args, env={**NO_DB, "VARKO_PARSE_ONLY": "1"})
    if outcome == "match":
        assert (asked.status, asked.out, asked.err) == (4, b"", b""), asked
    else:
        assert asked == varko(*args, env=NO_DB)


@pytest.mark.parametrize("no_color, colored", [("1", False), ("", True)])
def test_no_color(varko, card_service, no_color, colored):
    card = load_card("creature")
    card_service.add_card(card)
    result = varko("add", "abc/1", "neo/42", "neo/42", env={"NO_COLOR": no_color})
    # A red line without its colour still counts.
    assert result.status == 3, result
    if colored:
        expected = (BANNER + not_found("abc/1") + added(card["name"], "1.50")
                    + amount(card["name"], 2))
    else:
        expected = (b"Varko " + VERSION + b"\n\n" + b"card: abc/1 not found\n"
                    + f'"{card["name"]}" (1.50 Eur) added to Collection.\n'.encode()
                    + f'Updating Card "{card["name"]}" amount to 2\n'.encode())
    assert result.out == expected


@pytest.mark.parametrize("args", [
    ["add", "neo/42"], ["cards"], ["set", "neo"], ["sets"], ["update"],
])
@pytest.mark.parametrize("uri", [None, ""], ids=["unset", "empty"])
def test_missing_connection_string_is_fatal(varko, card_service, args, uri):
    card_service.add_card(load_card("creature"))
    # Five hours east of UTC, so the stamp shows whether it is local time.
    result = varko(*args, env={"MONGODB_URI": uri, "TZ": "XYZ-5"})
    assert (result.status, result.out) == (1, BANNER), result
    stamp, message = fatal_message(result.err)
    assert message == MISSING_URI_MESSAGE
    local_now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None) + dt.timedelta(hours=5)
    assert abs(stamp - local_now) < dt.timedelta(minutes=2), (stamp, local_now)
    assert card_service.requests == []


PASSWORD = "s3cr3t-Pa55"


@pytest.mark.parametrize("uri", [
    f"mongodb://varko:{PASSWORD}@127.0.0.1:notaport/",
    f"mysql://varko:{PASSWORD}@127.0.0.1/",
    f"mongodb://varko:{PASSWORD}@",
])
def test_rejected_connection_string(varko, card_service, uri):
    result = varko("add", "neo/42", env={"MONGODB_URI": uri})
    assert (result.status, result.out) == (2, BANNER), result
    # The client's error text alone: no log lines of the driver, no password.
    assert result.err.strip() and result.err.count(b"\n") <= 1, result
    assert PASSWORD.encode() not in result.err + result.out
    assert card_service.requests == []
