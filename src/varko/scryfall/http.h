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

// Sends a GET, or a POST of `json_body`, on the process's one connection, spaced and bounded as
// the card service asks, a 429 waited out with a line and sent once more; a second 429, a longer
// wait than two minutes, a transport failure and a card reply over 16 MiB end the process.
HttpReply card_service_request(const std::string& url,
                               std::optional<std::string_view> json_body = std::nullopt);

// The seconds a 429 asks to wait: its Retry-After as delay-seconds or an HTTP date (less `now`);
// 60 when absent, unreadable, 0, or a date that is not ahead of `now`.
long retry_after_seconds(std::optional<std::string_view> retry_after, std::time_t now);

// A wait of `seconds` as a message tells it: "N s" up to two minutes, then in minutes and in hours
// (rounded up), and past two days "more than 2 days".
std::string wait_text(long seconds);

}  // namespace varko
