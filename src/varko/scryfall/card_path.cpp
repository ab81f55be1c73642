#include <curl/curl.h>

#include "varko/base/handle.h"
#include "varko/scryfall/card_path.h"

namespace varko {

std::optional<std::string> card_request_path(std::string_view path) {
  std::string request = "/cards/";
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Such segments would make the service resolve a path other than the one given.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    // Keeps only the unreserved characters; everything else is percent-encoded.
    Handle<char, curl_free> escaped(
        curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())));
    if (!escaped) return std::nullopt;
    request.append(escaped.get()).push_back('/');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return request;
}

}  // namespace varko
