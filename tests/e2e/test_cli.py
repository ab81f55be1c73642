"""Command line, console conventions and the database connection string."""

import datetime as dt

import pytest

from harness import (BANNER, MISSING_URI_MESSAGE, USAGE, USAGE_SECTION, VERSION, added,
                     amount, fatal_message, not_found)
from records import load_card

# MONGODB_URI is left out: help, version and usage errors need no database.
NO_DB = {"MONGODB_URI": None}


@pytest.mark.parametrize("args", [
    ["-h"], ["--help"], ["cards", "--help"], ["add", "neo/1", "-h"], ["bogus", "--help"],
])
def test_help_prints_usage_text(varko, card_service, args):
    result = varko(*args, env=NO_DB)
    assert (result.status, result.out, result.err) == (0, USAGE, b""), result
    assert card_service.requests == []


@pytest.mark.parametrize("args", [
    [], ["add"], ["set"], ["set", "a", "b"], ["bogus"], ["cards", "extra"],
    ["sets", "neo"], ["update", "now"], ["Add", "neo/1"],
])
def test_mismatch_prints_usage_section(varko, args):
    result = varko(*args, env=NO_DB)
    assert (result.status, result.out, result.err) == (1, b"", USAGE_SECTION), result


def test_option_error_message_precedes_usage_section(varko):
    result = varko("--help=yes", env=NO_DB)
    assert (result.status, result.out) == (1, b""), result
    assert result.err == b"--help must not have an argument\n" + USAGE_SECTION


def test_version(varko):
    result = varko("--version", env=NO_DB)
    assert (result.status, result.out, result.err) == (0, VERSION + b"\n", b""), result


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
