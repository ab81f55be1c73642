#include "varko/scryfall/scryfall.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "varko/handle.h"
#include "varko/utils/fatal.h"
#include "varko/utils/terminal_safe.h"
#include "varko/version.h"

namespace varko {
namespace {

constexpr std::string_view kDefaultBase = "https://api.scryfall.com";
// The service allows ten card requests a second and shuts out clients that go faster.
constexpr auto kRequestSpacing = std::chrono::milliseconds(100);
// A stalled service must not hold a run forever: connecting gives up after this long, and so does
// a transfer that moves less than kStallBytes in this long.
constexpr long kStallSeconds = 30;
constexpr long kStallBytes = 1024;
// No card can be stored larger than the database's document limit, so a longer body is no card;
// counted after decompression, so a small compressed reply cannot inflate without bound.
constexpr size_t kMaxBody = size_t{16} << 20;
constexpr std::string_view kTooLarge = "card service reply too large (more than 16 MiB)";

// The waits above. A testing aid: VARKO_TEST_STALL_SECONDS shortens them (never lengthens), so
// that the end-to-end tests of a stalled service end in seconds.
long stall_seconds() {
  const char* text = std::getenv("VARKO_TEST_STALL_SECONDS");
  long seconds = 0;
  if (!text || std::from_chars(text, text + std::strlen(text), seconds).ec != std::errc{}) {
    return kStallSeconds;
  }
  return std::clamp(seconds, 1L, kStallSeconds);
}

// The one HTTP handle of the process, so that every lookup of a run reuses its connection.
class Http {
 public:
  Http() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_.reset(curl_easy_init());
    if (!curl_ || !add_header("User-Agent: Varko/" + std::string(kVersion)) ||
        !add_header("Accept: application/json")) {
      fatal("cannot start the HTTP client");
    }
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_.get());
    // Whatever compression curl supports.
    curl_easy_setopt(curl_.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_.get(), CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &Http::on_body);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, this);
    long stall = stall_seconds();
    curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_TIME, stall);
    // Bytes a second; rounded up, so that less than kStallBytes in kStallSeconds is too slow.
    curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_LIMIT,
                     (kStallBytes + kStallSeconds - 1) / kStallSeconds);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  struct Reply {
    long status = 0;
    std::string body;  // read only for status 200
  };

  Reply get(const std::string& url) {
    pace();
    reply_ = Reply{};
    received_ = 0;
    error_[0] = '\0';
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    CURLcode code = curl_easy_perform(curl_.get());
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &reply_.status);
    if (received_ > kMaxBody && reply_.status == 200) fatal(kTooLarge);
    // A reply other than a card is not read, so a failure while discarding it does not matter.
    if (code != CURLE_OK && (reply_.status == 200 || reply_.status == 0)) {
      fatal(terminal_safe(error_[0] ? error_ : curl_easy_strerror(code)));
    }
    return std::move(reply_);
  }

 private:
  // False when curl has no room for it; the list stays as it was.
  bool add_header(const std::string& line) {
    curl_slist* longer = curl_slist_append(headers_.get(), line.c_str());
    if (!longer) return false;
    (void)headers_.release();  // `longer` is that list, or the first node of a new one
    headers_.reset(longer);
    return true;
  }

  void pace() {
    auto now = std::chrono::steady_clock::now();
    if (last_start_ && now < *last_start_ + kRequestSpacing) {
      std::this_thread::sleep_until(*last_start_ + kRequestSpacing);
    }
    last_start_ = std::chrono::steady_clock::now();
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_pointer) {
    Http* self = static_cast<Http*>(self_pointer);
    size_t length = size * count;
    // Any reply is cut off here, kept or not: the short count makes curl abort the transfer.
    self->received_ += length;
    if (self->received_ > kMaxBody) return 0;
    long status = 0;
    curl_easy_getinfo(self->curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return length;
    std::string& body = self->reply_.body;
    if (body.empty()) {
      // Room for the announced length at once: growing by doubling would copy a large body and
      // hold it twice. (The length on the wire; a compressed body still grows.)
      curl_off_t announced = -1;
      curl_easy_getinfo(self->curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) body.reserve(std::min(static_cast<size_t>(announced), kMaxBody));
    }
    body.append(data, length);
    return length;
  }

  // The list outlives the handle that points to it.
  Handle<curl_slist, curl_slist_free_all> headers_;
  Handle<CURL, curl_easy_cleanup> curl_;
  char error_[CURL_ERROR_SIZE] = {};
  Reply reply_;
  size_t received_ = 0;  // body bytes of the current reply, after decompression
  std::optional<std::chrono::steady_clock::time_point> last_start_;
};

Http& http() {
  static Http instance;
  return instance;
}

std::string service_base() {
  const char* base = std::getenv("VARKO_SCRYFALL_URL");
  std::string text = base && *base ? base : std::string(kDefaultBase);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Error not_found(std::string_view path) {
  return Error{"card: " + terminal_safe(path) + " not found"};
}

}  // namespace

FetchResult fetch_card(std::string_view path) {
  std::optional<std::string> request = card_request_path(path);
  if (!request)
    return {Card{}, Error{"card: " + terminal_safe(path) + " is not a valid card path"}};

  Http::Reply reply = http().get(service_base() + *request);
  if (reply.status != 200) return {Card{}, not_found(path)};

  bool whole = false;
  Card card = card_from_reply(reply.body, &whole);
  // A reply without a card id is no card: storing it would file it under an empty key. A
  // malformed one would store a card cut short, or a price of 0 into the history.
  if (!whole || card.ID.empty() || card.ID.view().find('\0') != std::string_view::npos) {
    return {Card{}, not_found(path)};
  }
  card.VarkoCount += 1;
  card.VarkoCreated = now();
  // A price that the service did not give is no point of the history: the list stays empty.
  card.VarkoPrices.emplace();
  if (card.Prices.EurKnown) card.VarkoPrices->push_back(PriceEntry{now(), card.Prices.Eur});
  return {std::move(card), std::nullopt};
}

}  // namespace varko
