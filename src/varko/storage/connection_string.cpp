#include "varko/storage/connection_string.h"

#include <utility>

#include "varko/base/ascii.h"
#include "varko/base/percent.h"

namespace varko {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Masks each occurrence of `password` that stands whole: quoted (or at an end of the text), ahead
// of a host's '@' inside quotes, or between the ':' and the '@' of user information. Inside other
// words the letters are the driver's own. Regardless of case, as the driver lower-cases the host
// names it echoes.
void mask_whole(std::string& text, std::string_view password) {
  constexpr std::string_view kMask = "****";
  if (password.empty()) return;
  const std::string needle = lowered(password);
  std::string haystack = lowered(text);
  size_t at = haystack.find(needle);
  while (at != std::string::npos) {
    size_t end = at + needle.size();
    char before = at == 0 ? '"' : text[at - 1];
    char after = end == text.size() ? '"' : text[end];
    bool quoted =
        (before == '"' || before == '\'') && (after == '"' || after == '\'' || after == '@');
    if (quoted || (before == ':' && after == '@')) {
      text.replace(at, needle.size(), kMask);
      haystack.replace(at, needle.size(), kMask);
      at = haystack.find(needle, at + kMask.size());
    } else {
      at = haystack.find(needle, at + 1);
    }
  }
}

// Whether the '@' at `at` stands in an option's value (appname=me@home): past the '?' that opens
// the options, which follows the first '/', with an '=' between the option's start and the '@'.
bool in_option_value(std::string_view rest, size_t at) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  size_t options = rest.find('?', slash);
  if (options == std::string_view::npos || options > at) return false;
  size_t start = rest.find_last_of("?&;", at);
  return rest.find('=', start) < at;
}

}  // namespace

std::optional<std::string_view> user_info(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme + 3);
  for (size_t at = rest.rfind('@'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : rest.rfind('@', at - 1)) {
    if (!in_option_value(rest, at)) return rest.substr(0, at);
  }
  return std::nullopt;
}

std::string escape_option_ats(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t start = scheme + 3;
  std::string_view rest = uri.substr(start);
  std::string escaped(uri.substr(0, start));
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '@' && in_option_value(rest, i)) {
      escaped += "%40";
    } else {
      escaped += rest[i];
    }
  }
  return escaped;
}

std::string ambiguous_escapes(std::string_view info) {
  constexpr std::pair<char, std::string_view> kEscapes[] = {
      {'@', "%40"}, {'?', "%3F"}, {'/', "%2F"}, {'#', "%23"}};
  std::string named;
  for (const auto& [c, escape] : kEscapes) {
    if (info.find(c) == std::string_view::npos) continue;
    if (!named.empty()) named += ", ";
    named.append("'").append(1, c).append("' as ").append(escape);
  }
  return named;
}

std::string mask_password(std::string text, std::string_view uri) {
  std::optional<std::string_view> info = user_info(uri);
  if (!info) return text;
  size_t colon = info->find(':');
  if (colon == std::string_view::npos || colon + 1 == info->size()) return text;
  std::string_view password = info->substr(colon + 1);
  mask_whole(text, password);
  mask_whole(text, percent_decoded(password));  // the driver echoes it decoded
  return text;
}

}  // namespace varko
