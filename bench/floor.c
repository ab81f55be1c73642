/* The floor: what the C driver and the server cost for the queries of the
 * reports, with nothing of Varko's own. It runs the same find or aggregate
 * on varko.cards, walks every key of every result document, and writes the
 * same lines (banner included) as the report it stands beside.
 *   floor [--projected] cards | floor [--projected] set CODE | floor sets | floor rtt
 * Without --projected the finds fetch every card whole; with it they ask for
 * the fields that the lines print, the projection that Varko sends.
 * rtt prints the median time, in microseconds, of a ping and of a find on
 * the collection, each over a connection already made.
 * It reads in batches of BENCH_BATCH_SIZE documents (by default 1,000, as
 * Varko does). */
#include <mongoc/mongoc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* BENCH_VERSION: the version string, given by bench/run.sh from the build. */
static const char *kBanner = "\033[32mVarko " BENCH_VERSION "\n\033[0m\n";

typedef struct {
  const char *name, *set, *setname;
  double eur;
  int64_t count, number;
} Fields;

static void die(const char *what, const bson_error_t *error) {
  fprintf(stderr, "floor: %s: %s\n", what, error ? error->message : "");
  exit(1);
}

/* Walks every top-level key, and into "prices", keeping what the report prints. */
static void walk(const bson_t *doc, Fields *out) {
  bson_iter_t it, child;
  memset(out, 0, sizeof *out);
  out->name = out->set = out->setname = "";
  if (!bson_iter_init(&it, doc)) die("corrupt document", NULL);
  while (bson_iter_next(&it)) {
    const char *key = bson_iter_key(&it);
    if (strcmp(key, "name") == 0) {
      out->name = bson_iter_utf8(&it, NULL);
    } else if (strcmp(key, "set") == 0) {
      out->set = bson_iter_utf8(&it, NULL);
    } else if (strcmp(key, "setname") == 0) {
      out->setname = bson_iter_utf8(&it, NULL);
    } else if (strcmp(key, "varko_count") == 0) {
      out->count = bson_iter_as_int64(&it);
    } else if (strcmp(key, "collectornumber") == 0) {
      out->number = bson_iter_as_int64(&it);
    } else if (strcmp(key, "prices") == 0 && bson_iter_recurse(&it, &child)) {
      while (bson_iter_next(&child)) {
        if (strcmp(bson_iter_key(&child), "eur") == 0) out->eur = bson_iter_as_double(&child);
      }
    }
  }
}

/* The fields of the lines of `cards`, and those of `set`: Varko's projections. */
static const char *kCardsFields[] = {"name", "set", "prices.eur", NULL};
static const char *kSetFields[] = {"varko_count", "collectornumber", "name", "prices.eur", "setname",
                                   NULL};

static mongoc_cursor_t *find(mongoc_collection_t *coll, const bson_t *filter, const char **fields) {
  bson_t *opts = BCON_NEW("sort", "{", "collectornumber", BCON_INT64(1), "}");
  const char *batch = getenv("BENCH_BATCH_SIZE");
  BSON_APPEND_INT64(opts, "batchSize", batch && *batch ? atoi(batch) : 1000);
  if (fields) {
    bson_t projection;
    BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &projection);
    for (; *fields; ++fields) BSON_APPEND_INT64(&projection, *fields, 1);
    bson_append_document_end(opts, &projection);
  }
  mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(coll, filter, opts, NULL);
  bson_destroy(opts);
  return cursor;
}

static void finish(mongoc_cursor_t *cursor) {
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) die("query", &error);
  mongoc_cursor_destroy(cursor);
}

static void cards(mongoc_collection_t *coll, int projected) {
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t *cursor = find(coll, &filter, projected ? kCardsFields : NULL);
  const bson_t *doc;
  Fields f;
  while (mongoc_cursor_next(cursor, &doc)) {
    walk(doc, &f);
    printf("%s (%s) %.2f\n", f.name, f.set, f.eur);
  }
  finish(cursor);
}

static void set(mongoc_collection_t *coll, const char *code, int projected) {
  bson_t *filter = BCON_NEW("set", BCON_UTF8(code));
  mongoc_cursor_t *cursor = find(coll, filter, projected ? kSetFields : NULL);
  const bson_t *doc;
  Fields f;
  int first = 1;
  while (mongoc_cursor_next(cursor, &doc)) {
    walk(doc, &f);
    if (first) printf("%s\n", f.setname);
    first = 0;
    printf("%" PRId64 "x %" PRId64 " %s %.2f\n", f.count, f.number, f.name, f.eur);
  }
  finish(cursor);
  bson_destroy(filter);
}

static double number_at(const bson_t *doc, const char *key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_double(&it)
                                                                           : 0.0;
}

static void sets(mongoc_collection_t *coll) {
  bson_t *pipeline = BCON_NEW("0", "{", "$group", "{",                                       //
                              "_id", BCON_UTF8("$setname"),                                  //
                              "value", "{", "$sum", "{", "$multiply", "[",                   //
                              BCON_UTF8("$prices.eur"), BCON_UTF8("$varko_count"), "]", "}",  //
                              "}",                                                           //
                              "count", "{", "$sum", "{", "$multiply", "[", BCON_DOUBLE(1.0),  //
                              BCON_UTF8("$varko_count"), "]", "}", "}", "}", "}");
  bson_t *opts = BCON_NEW("maxTimeMS", BCON_INT32(2000));
  mongoc_cursor_t *cursor = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, opts, NULL);
  const bson_t *doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    const char *name = bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)
                           ? bson_iter_utf8(&it, NULL)
                           : "";
    printf("* %s (%.2f Eur) %.0f\n", name, number_at(doc, "value"), number_at(doc, "count"));
  }
  finish(cursor);
  bson_destroy(opts);
  bson_destroy(pipeline);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static void rtt(mongoc_client_t *client, mongoc_collection_t *coll) {
  enum { kRounds = 41 };
  double ping[kRounds], query[kRounds];
  bson_t *command = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  for (int i = -1; i < kRounds; ++i) { /* round -1 makes the connection */
    double t0 = now_us();
    if (!mongoc_client_command_simple(client, "admin", command, NULL, NULL, &error)) die("ping", &error);
    double t1 = now_us();
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t *cursor = find(coll, &filter, NULL);
    const bson_t *doc;
    while (mongoc_cursor_next(cursor, &doc)) {
    }
    finish(cursor);
    double t2 = now_us();
    if (i >= 0) {
      ping[i] = t1 - t0;
      query[i] = t2 - t1;
    }
  }
  qsort(ping, kRounds, sizeof ping[0], by_value);
  qsort(query, kRounds, sizeof query[0], by_value);
  printf("%.1f %.1f\n", ping[kRounds / 2], query[kRounds / 2]);
  bson_destroy(command);
}

int main(int argc, char **argv) {
  const char *uri = getenv("MONGODB_URI");
  int projected = argc > 1 && !strcmp(argv[1], "--projected");
  if (projected) {
    --argc;
    ++argv;
  }
  int ok = argc == 2 && (!strcmp(argv[1], "cards") || !strcmp(argv[1], "sets") || !strcmp(argv[1], "rtt"));
  ok = ok || (argc == 3 && !strcmp(argv[1], "set"));
  ok = ok && (!projected || !strcmp(argv[1], "cards") || !strcmp(argv[1], "set"));
  if (!ok || !uri || !*uri) {
    fprintf(stderr, "usage: MONGODB_URI=... floor [--projected] cards | [--projected] set CODE | sets | rtt\n");
    return 2;
  }
  mongoc_init();
  mongoc_client_t *client = mongoc_client_new(uri);
  if (!client) die("bad connection string", NULL);
  mongoc_collection_t *coll = mongoc_client_get_collection(client, "varko", "cards");

  if (!strcmp(argv[1], "rtt")) {
    rtt(client, coll);
  } else {
    fputs(kBanner, stdout);
    if (!strcmp(argv[1], "cards")) cards(coll, projected);
    else if (!strcmp(argv[1], "sets")) sets(coll);
    else set(coll, argv[2], projected);
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return 0;
}
