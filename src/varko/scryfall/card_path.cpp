#include <curl/curl.h>

#include "varko/base/handle.h"
#include "varko/base/percent.h"
#include "varko/scryfall/card_path.h"

namespace varko {

std::optional<std::vector<std::string>> card_path_segments(std::string_view path, Escapes escapes) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view given =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string segment = escapes == Escapes::Decoded ? percent_decoded(given) : std::string(given);
    // Such segments would make the service resolve a path other than the one given: a decoded
    // "/" would split one segment in two, and a NUL ends the text where the service reads it.
    if (segment.empty() || segment == "." || segment == ".." ||
        (escapes == Escapes::Decoded &&
         segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos)) {
      return std::nullopt;
    }
    segments.push_back(std::move(segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

std::optional<std::string> card_request_path(std::string_view path, Escapes escapes) {
  std::optional<std::vector<std::string>> segments = card_path_segments(path, escapes);
  if (!segments) return std::nullopt;
  std::string request = "/cards/";
  for (const std::string& segment : *segments) {
    // Keeps only the unreserved characters; everything else is percent-encoded, once.
    Handle<char, curl_free> escaped(
        curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())));
    if (!escaped) return std::nullopt;
    request.append(escaped.get()).push_back('/');
  }
  return request;
}

}  // namespace varko
