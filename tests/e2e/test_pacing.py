"""The spacing of requests against a card service that holds its clients to
it strictly: a collection request that arrives less than 500 ms after the one
before it is answered 429, which costs the run a wait."""

import concurrent.futures
import contextlib

from testkit.cards import fresh, held
from testkit.cardservice import FakeCardService
from testkit.harness import BANNER, progress

SPACING = 0.5  # what the service asks between two collection requests
CARDS = 1000
RUNS = 10


def test_update_is_never_early_for_a_strict_service(varko, cards):
    # Ten runs, each against a service of its own: the first alone (it creates the indexes),
    # then nine at once, which also loads the machine. 14 collection requests a run, 130 gaps.
    # The fake stamps a request with the kernel's time of its arrival (on Linux), which agreed
    # with the times of the program's sends (strace) within 0.03 ms as a rule; its handler
    # threads' own time lagged by up to 15 ms on a loaded machine, more than the program's 10 ms
    # margin. The smallest gap seen here is the spacing and the margin, 510.1 ms.
    docs = [held(f"id-{i:04}", "abc", i + 1, f"Card {i}") for i in range(CARDS)]
    cards.insert_many(docs)
    lines = BANNER + b"".join(progress(i + 1, CARDS, d) for i, d in enumerate(docs))
    with contextlib.ExitStack() as stack:
        services = []
        for _ in range(RUNS):
            service = FakeCardService(collection=True).start()
            stack.callback(service.close)
            for doc in docs:
                service.add_card(fresh(doc))
            service.hold_to_spacing(SPACING)
            services.append(service)

        def run(service):
            return varko("update", env={"VARKO_SCRYFALL_URL": service.url})

        results = [run(services[0])]
        with concurrent.futures.ThreadPoolExecutor(RUNS - 1) as pool:
            results += list(pool.map(run, services[1:]))
        times = [[r.arrived for r in s.collection_requests] for s in services]
        smallest = min(b - a for run in times for a, b in zip(run, run[1:]))
        assert [s.too_soon for s in services] == [0] * RUNS, smallest
        assert [len(run) for run in times] == [14] * RUNS
        for result in results:
            assert (result.status, result.err, result.out) == (0, b"", lines), result  # no wait
    assert all(len(d["varko_prices"]) == 1 + RUNS for d in cards.find())
