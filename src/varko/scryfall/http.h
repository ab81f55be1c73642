#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace varko {

struct HttpReply {
  long status = 0;
  std::string body;  // read only for status 200
};

// The card service's address without a closing slash: VARKO_SCRYFALL_URL, by default
// https://api.scryfall.com.
std::string service_base();

// `address` as messages name it: as it was set, without the user name and password that it may
// carry (whatever stands before the last "@" between "://" and the path, query or fragment).
std::string shown_service_address(std::string_view address);

// Sends one request to the card service on the process's one connection: a GET, or a POST of
// `json_body` when given. Requests are spaced as the service asks (100 ms apart, and two POSTs
// 500 ms) and bounded in time and size. A 429 is waited out as its Retry-After asks, with a line
// that says so, and the request sent again once; a second 429, or a wait over two minutes, ends
// the process, as do transport failures (named "card service at <address>: <curl's text>") and a
// card reply over 16 MiB.
HttpReply card_service_request(const std::string& url,
                               std::optional<std::string_view> json_body = std::nullopt);

// The seconds a 429 asks to wait: its Retry-After as delay-seconds or an HTTP date (less `now`);
// 60 when absent, unreadable, or a date that is not ahead of `now`.
long retry_after_seconds(std::optional<std::string_view> retry_after, std::time_t now);

}  // namespace varko
