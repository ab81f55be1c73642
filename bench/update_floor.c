/* The floor of a price refresh: the same requests and writes as `varko update`,
 * with nothing of Varko's own. It reads every card (sorted by id), and for each
 * one, 100 ms after the previous request began, GETs BASE/cards/<set>/<number>/
 * over one keep-alive connection, takes "eur" and "eur_foil" from the reply
 * with a plain text search, and updates the card as varko does ($set of
 * varko_updated and prices, $push of a price entry).
 *   MONGODB_URI=... update_floor BASE_URL
 *   update_floor --pauses N      only the N pauses of 100 ms, nothing else */
#include <curl/curl.h>
#include <mongoc/mongoc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Holds one reply body as a NUL-terminated string. `len` leaves the terminator out and `cap`
   counts room for it. An all-zero Buffer is a valid empty one, since realloc of a null pointer
   allocates. */
typedef struct {
  char *data;
  size_t len, cap;
} Buffer;

/* libcurl may hand over one body in several pieces, so each call appends. The capacity doubles
   what is needed: 1000 bytes into an empty buffer make it 2002. The return value must equal the
   bytes received, or libcurl aborts the transfer. */
static size_t on_body(char *data, size_t size, size_t count, void *user) {
  Buffer *b = user;
  size_t n = size * count;
  if (b->len + n + 1 > b->cap) {
    b->cap = (b->len + n + 1) * 2;
    b->data = realloc(b->data, b->cap);
  }
  memcpy(b->data + b->len, data, n);
  b->len += n;
  b->data[b->len] = '\0';
  return n;
}

/* `member` is passed with its quotes, so "eur" does not match inside "eur_foil". Skipping quotes
   after the colon lets "1.25" and 1.25 both read as 1.25. An absent member gives 0, and so does
   null, where strtod finds no number. */
static double price(const char *body, const char *member) {
  const char *at = strstr(body, member);
  if (!at) return 0.0;
  at += strlen(member);
  while (*at == ' ' || *at == ':' || *at == '"') at++;
  return strtod(at, NULL);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* Sleeps until 100 ms after the previous start. */
static void pace(double *last) {
  /* A zero `last` means no request has begun, so the first call returns without a wait. Later
     calls wait only for what is left: 70 ms after the last start, about 30 ms; after 100 ms or
     more, nothing. */
  if (*last > 0) {
    double wait = *last + 0.1 - now_s();
    if (wait > 0) {
      struct timespec t = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
      nanosleep(&t, NULL);
    }
  }
  *last = now_s();
}

/* Wall-clock time, because BSON dates count milliseconds from the Unix epoch, which the monotonic
   clock does not. */
static int64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

typedef struct {
  char *id, *set, *name, *setname;
  int64_t number;
} Stored;

/* Copies the string because the iterator points into the cursor's document, which is valid only
   until the next mongoc_cursor_next. A missing or non-string field gives an empty string. */
static char *text(const bson_t *doc, const char *key) {
  bson_iter_t it;
  return strdup(bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, NULL)
                                                                               : "");
}

int main(int argc, char **argv) {
  if (argc == 3 && !strcmp(argv[1], "--pauses")) {
    double last = 0;
    /* One call more than N, as the first does not wait: N = 3 makes four calls and three pauses. */
    for (int i = 0, n = atoi(argv[2]); i < n + 1; ++i) pace(&last);
    return 0;
  }
  const char *uri = getenv("MONGODB_URI");
  if (argc != 2 || !uri) {
    fprintf(stderr, "usage: MONGODB_URI=... update_floor BASE_URL | update_floor --pauses N\n");
    return 2;
  }
  mongoc_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mongoc_client_t *client = mongoc_client_new(uri);
  mongoc_collection_t *coll = mongoc_client_get_collection(client, "varko", "cards");

  bson_t filter = BSON_INITIALIZER;
  bson_t *opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
  mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(coll, &filter, opts, NULL);
  Stored *cards = NULL;
  size_t n = 0, cap = 0;
  const bson_t *doc;
  /* All cards are read before the first request, which gives the progress lines their total and
     keeps the updates out of the running query. */
  while (mongoc_cursor_next(cursor, &doc)) {
    if (n == cap) cards = realloc(cards, (cap = cap ? cap * 2 : 256) * sizeof *cards);
    bson_iter_t it;
    cards[n] = (Stored){text(doc, "_id"), text(doc, "set"), text(doc, "name"), text(doc, "setname"),
                        bson_iter_init_find(&it, doc, "collectornumber") ? bson_iter_as_int64(&it) : 0};
    n++;
  }
  bson_error_t error;
  /* The loop ends alike on the last document and on a failure; only this check tells them apart. */
  if (mongoc_cursor_error(cursor, &error)) {
    fprintf(stderr, "update_floor: %s\n", error.message);
    return 1;
  }
  mongoc_cursor_destroy(cursor);

  /* One handle serves every request, which lets libcurl reuse its connection. */
  CURL *curl = curl_easy_init();
  Buffer body = {0};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  char url[2048];
  double last = 0;
  fputs("\033[32mVarko " BENCH_VERSION "\n\033[0m\n", stdout);
  for (size_t i = 0; i < n; ++i) {
    printf("Updating (%zu/%zu): %s (%s)...\n", i + 1, n, cards[i].name, cards[i].setname);
    snprintf(url, sizeof url, "%s/cards/%s/%" PRId64 "/", argv[1], cards[i].set, cards[i].number);
    /* Paced right before the request, so the time taken by the previous reply and database update
       counts toward the 100 ms. */
    pace(&last);
    body.len = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    /* The status needs its own check, because by default libcurl reports success for an HTTP error
       such as 404. A failure ends the run, and cards already updated stay so. */
    if (code != CURLE_OK || status != 200 || !body.data) {
      fprintf(stderr, "update_floor: %s: %s (%ld)\n", url, curl_easy_strerror(code), status);
      return 1;
    }
    double eur = price(body.data, "\"eur\""), foil = price(body.data, "\"eur_foil\"");
    bson_t *selector = BCON_NEW("_id", BCON_UTF8(cards[i].id));
    int64_t updated = now_ms(), priced = now_ms();
    /* Setting `prices` whole replaces the stored subdocument, so members other than these two are
       dropped. The pushed entry records only the non-foil price. */
    bson_t *update = BCON_NEW("$set", "{", "varko_updated", BCON_DATE_TIME(updated), "prices", "{",
                              "eur", BCON_DOUBLE(eur), "eurfoil", BCON_DOUBLE(foil), "}", "}",
                              "$push", "{", "varko_prices", "{", "date", BCON_DATE_TIME(priced),
                              "value", BCON_DOUBLE(eur), "}", "}");
    if (!mongoc_collection_update_one(coll, selector, update, NULL, NULL, &error)) {
      fprintf(stderr, "update_floor: %s\n", error.message);
      return 1;
    }
    bson_destroy(update);
    bson_destroy(selector);
  }
  curl_easy_cleanup(curl);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return 0;
}
