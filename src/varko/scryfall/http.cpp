#include "varko/scryfall/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "varko/base/ascii.h"
#include "varko/base/handle.h"
#include "varko/utils/fatal.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"
#include "varko/version.h"

namespace varko {
namespace {

constexpr std::string_view kDefaultBase = "https://api.scryfall.com";
// The service's spacing of requests on the wire: ten card requests a second, and a POST (a batch
// request) half a second after the one before.
constexpr auto kRequestSpacing = std::chrono::milliseconds(100);
constexpr auto kPostSpacing = std::chrono::milliseconds(500);
// What a batch request leaves beyond its spacing for the network, since one that comes early costs
// a 429 and a wait.
constexpr auto kPostMargin = std::chrono::milliseconds(10);
// Connecting gives up after kStallSeconds, and so does a transfer slower than kStallBytes in that
// long, so that a stalled service cannot hold a run forever.
constexpr long kStallSeconds = 30;
constexpr long kStallBytes = 1024;
// Each request ends after this long in all, so that a reply trickling in bursts cannot either.
constexpr long kTotalSeconds = 120;
// The longest body read (after decompression): no card is stored larger than the database's
// document limit.
constexpr size_t kMaxBody = size_t{16} << 20;
constexpr std::string_view kTooLarge = "card service reply too large (more than 16 MiB)";
// What a 429 without a readable Retry-After is taken to ask, and the longest wait sat through.
constexpr long kDefaultRetryAfter = 60;
constexpr long kMaxRetryAfter = 120;

// `shipped` seconds, or fewer where the testing aid `variable` asks, so that the tests of a
// stalled service end in seconds.
long wait_seconds(const char* variable, long shipped) {
  const char* text = std::getenv(variable);
  long seconds = 0;
  if (!text || std::from_chars(text, text + std::strlen(text), seconds).ec != std::errc{}) {
    return shipped;
  }
  return std::clamp(seconds, 1L, shipped);
}

// The one HTTP handle of the process, so that every lookup of a run reuses its connection.
class Http {
 public:
  Http() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_.reset(curl_easy_init());
    const std::string agent = "User-Agent: Varko/" + std::string(kVersion);
    if (!curl_ || !add_header(get_headers_, agent) ||
        !add_header(get_headers_, "Accept: application/json") ||
        !add_header(post_headers_, agent) ||
        !add_header(post_headers_, "Accept: application/json") ||
        !add_header(post_headers_, "Content-Type: application/json")) {
      fatal("cannot start the HTTP client");
    }
    // Whatever compression curl supports.
    curl_easy_setopt(curl_.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_.get(), CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &Http::on_body);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, this);
    long stall = wait_seconds("VARKO_TEST_STALL_SECONDS", kStallSeconds);
    curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_TIME, stall);
    // Bytes a second; rounded up, so that less than kStallBytes in kStallSeconds is too slow.
    curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_LIMIT,
                     (kStallBytes + kStallSeconds - 1) / kStallSeconds);
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT,
                     wait_seconds("VARKO_TEST_TOTAL_SECONDS", kTotalSeconds));
    // curl tells its debug callback of the bytes it sent just after it handed them to the socket,
    // the moment a request has left (verbose only feeds that callback; nothing is printed).
    curl_easy_setopt(curl_.get(), CURLOPT_DEBUGFUNCTION, &Http::on_debug);
    curl_easy_setopt(curl_.get(), CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl_.get(), CURLOPT_VERBOSE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075000  // CURLOPT_PREREQFUNCTION: curl 7.80
    // The wait ends where curl is about to send, after any connecting; a library older than these
    // headers refuses the option, and send() waits before the transfer instead.
    pace_at_send_ =
        curl_easy_setopt(curl_.get(), CURLOPT_PREREQFUNCTION, &Http::on_send) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_PREREQDATA, this) == CURLE_OK;
#endif
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  HttpReply send(const std::string& url, std::optional<std::string_view> json_body) {
    post_ = json_body.has_value();
    left_.reset();
    if (!pace_at_send_) wait_until_due();
    reply_ = HttpReply{};
    received_ = 0;
    error_[0] = '\0';
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (json_body) {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post_headers_.get());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(json_body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, get_headers_.get());
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    CURLcode code = curl_easy_perform(curl);
    // When the request left; a curl that told neither callback of it: now, which errs late.
    last_sent_ = left_.value_or(std::chrono::steady_clock::now());
    if (post_) last_post_ = last_sent_;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply_.status);
    if (received_ > kMaxBody && reply_.status == 200) fatal(kTooLarge);
    // A reply other than a card is not read, so a failure while discarding it does not matter.
    if (code != CURLE_OK && (reply_.status == 200 || reply_.status == 0)) {
      // curl's text names neither the service nor the address that a user may have mistyped.
      fatal("card service at " + terminal_safe(shown_service_address(service_base())) + ": " +
            terminal_safe(error_[0] ? error_ : curl_easy_strerror(code)));
    }
    return std::move(reply_);
  }

  // The Retry-After header of the last reply, when it had one.
  std::optional<std::string> retry_after() {
    curl_header* header = nullptr;
    if (curl_easy_header(curl_.get(), "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
      return std::nullopt;
    }
    return std::string(header->value);
  }

 private:
  // False when curl has no room for it; the list stays as it was.
  static bool add_header(Handle<curl_slist, curl_slist_free_all>& headers,
                         const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) return false;
    (void)headers.release();  // `longer` is that list, or the first node of a new one
    headers.reset(longer);
    return true;
  }

  // Sleeps until the request may leave: kRequestSpacing after the request before it, and a batch
  // request kPostSpacing and kPostMargin after the batch request before it.
  void wait_until_due() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (last_sent_) due = *last_sent_ + kRequestSpacing;
    if (post_ && last_post_) {
      due = std::max(due.value_or(*last_post_), *last_post_ + kPostSpacing + kPostMargin);
    }
    if (due) std::this_thread::sleep_until(*due);
  }

  // curl is about to send the request on a connection made or reused: the wait ends here.
  static int on_send(void* self_pointer, char*, char*, int, int) {
    Http* self = static_cast<Http*>(self_pointer);
    self->wait_until_due();
    self->left_ = std::chrono::steady_clock::now();  // at the earliest
    return CURL_PREREQFUNC_OK;
  }

  // curl has handed bytes of the request to the socket (or, at the least, is about to).
  static int on_debug(CURL*, curl_infotype type, char*, size_t, void* self_pointer) {
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
      static_cast<Http*>(self_pointer)->left_ = std::chrono::steady_clock::now();
    }
    return 0;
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
      // Room for the announced length on the wire at once, where growing by doubling would copy
      // a large body and hold it twice.
      curl_off_t announced = -1;
      curl_easy_getinfo(self->curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) body.reserve(std::min(static_cast<size_t>(announced), kMaxBody));
    }
    body.append(data, length);
    return length;
  }

  // The lists outlive the handle that points to them.
  Handle<curl_slist, curl_slist_free_all> get_headers_;
  Handle<curl_slist, curl_slist_free_all> post_headers_;
  Handle<CURL, curl_easy_cleanup> curl_;
  char error_[CURL_ERROR_SIZE] = {};
  HttpReply reply_;
  size_t received_ = 0;        // body bytes of the current reply, after decompression
  bool pace_at_send_ = false;  // on_send waits, else send() before the transfer
  bool post_ = false;          // the current request is a batch request
  // When the current request's bytes last went to the socket; then when the last request, and
  // the last batch request, left.
  std::optional<std::chrono::steady_clock::time_point> left_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::optional<std::chrono::steady_clock::time_point> last_post_;
};

Http& http() {
  static Http instance;
  return instance;
}

[[noreturn]] void limited(long seconds) {
  fatal("card service is limiting requests; try again in " + wait_text(seconds));
}

}  // namespace

std::string service_base() {
  const char* base = std::getenv("VARKO_SCRYFALL_URL");
  std::string text = base && *base ? base : std::string(kDefaultBase);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string shown_service_address(std::string_view address) {
  // By hand, not by curl's URL parser: the address must be shown also when curl cannot read it,
  // and as the user wrote it, not normalised.
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  return std::string(address.substr(0, start)).append(address.substr(at + 1));
}

long retry_after_seconds(std::optional<std::string_view> retry_after, std::time_t now) {
  if (!retry_after) return kDefaultRetryAfter;
  std::string_view text = *retry_after;
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return kDefaultRetryAfter;
  text = text.substr(start, text.find_last_not_of(" \t") + 1 - start);
  if (std::all_of(text.begin(), text.end(), is_digit)) {
    long seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<long>::max();
    // No wait at all is read as a date that is not ahead, below.
    return seconds > 0 ? seconds : kDefaultRetryAfter;
  }
  const std::string date(text);
  std::time_t when = curl_getdate(date.c_str(), nullptr);
  // A date not ahead of now is a clock gone wrong on one side, not leave to go on at once: the
  // service limits a client for tens of seconds after a 429.
  if (when == -1 || when <= now) return kDefaultRetryAfter;
  return static_cast<long>(when - now);
}

std::string wait_text(long seconds) {
  // Each unit up to twice the next one, rounded up so as never to tell a wait shorter than asked.
  constexpr long minute = 60, hour = 60 * minute, day = 24 * hour;
  if (seconds <= 2 * minute) return std::to_string(seconds) + " s";
  if (seconds <= 2 * hour) return std::to_string((seconds + minute - 1) / minute) + " min";
  if (seconds <= 2 * day) return std::to_string((seconds + hour - 1) / hour) + " h";
  return "more than 2 days";
}

HttpReply card_service_request(const std::string& url, std::optional<std::string_view> json_body) {
  HttpReply reply = http().send(url, json_body);
  if (reply.status != 429) return reply;
  // The service blocks a client that goes on sending after a 429: one wait, then one more try.
  long wait = retry_after_seconds(http().retry_after(), std::time(nullptr));
  if (wait > kMaxRetryAfter) limited(wait);
  LogMessage("card service asks to wait " + std::to_string(wait) + " s", "");
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  reply = http().send(url, json_body);
  if (reply.status == 429) limited(retry_after_seconds(http().retry_after(), std::time(nullptr)));
  return reply;
}

}  // namespace varko
