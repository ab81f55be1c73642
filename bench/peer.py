"""What a user would script with pymongo instead of Varko: the same query on
varko.cards and the same report lines.
    MONGODB_URI=... BENCH_VERSION=... python peer.py cards | set CODE | sets
"""

import os
import sys

from pymongo import ASCENDING, MongoClient

BANNER = "\033[32mVarko %s\n\033[0m\n" % os.environ["BENCH_VERSION"]
BATCH_SIZE = int(os.environ.get("BENCH_BATCH_SIZE") or 1000)


def main(argv: list[str]) -> int:
    cards = MongoClient(os.environ["MONGODB_URI"]).varko.cards
    out = sys.stdout
    out.write(BANNER)
    if argv == ["cards"]:
        for card in cards.find({}, batch_size=BATCH_SIZE).sort("collectornumber", ASCENDING):
            out.write("%s (%s) %.2f\n" % (card["name"], card["set"], card["prices"]["eur"]))
    elif len(argv) == 2 and argv[0] == "set":
        first = True
        for card in cards.find({"set": argv[1]}, batch_size=BATCH_SIZE).sort("collectornumber", ASCENDING):
            if first:
                out.write("%s\n" % card["setname"])
                first = False
            out.write("%dx %d %s %.2f\n" % (card["varko_count"], card["collectornumber"],
                                              card["name"], card["prices"]["eur"]))
    elif argv == ["sets"]:
        stage = {"$group": {
            "_id": "$setname",
            "value": {"$sum": {"$multiply": ["$prices.eur", "$varko_count"]}},
            "count": {"$sum": {"$multiply": [1.0, "$varko_count"]}},
        }}
        for group in cards.aggregate([stage], maxTimeMS=2000):
            out.write("* %s (%.2f Eur) %.0f\n" % (group["_id"], group["value"], group["count"]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
