// No card path may lead the request anywhere but one card under "/cards/", and each path that is
// not refused is sent as given: a path built from stored data as it stands, one that the user gave
// with its percent-escapes decoded once.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "varko/scryfall/card_path.h"

namespace {

[[noreturn]] void fail(const char* why, std::string_view path, const std::string* request) {
  std::fprintf(stderr, "%s\npath:    ", why);
  for (unsigned char c : path) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\nrequest: %s\n", request ? request->c_str() : "(none)");
  std::abort();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Refused exactly when the path is empty or has an empty, "." or ".." segment.
bool refusable(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// What a request path holds between "/cards/" and its closing slash, percent-decoded; fails unless
// it is segments of unreserved characters and %XX, none of them empty, "." or "..".
std::string request_text(std::string_view path, const std::string& r) {
  constexpr std::string_view prefix = "/cards/";
  if (r.size() < prefix.size() + 2 || !r.starts_with(prefix) || r.back() != '/') {
    fail("the request is not /cards/.../", path, &r);
  }
  std::string_view inner = std::string_view(r).substr(prefix.size(), r.size() - prefix.size() - 1);
  if (refusable(inner)) fail("the request has an empty, . or .. segment", path, &r);
  std::string decoded;
  for (size_t i = 0; i < inner.size(); ++i) {
    unsigned char c = inner[i];
    if (c == '%') {
      // A slash is no hex digit, so the two digits are never taken from the next segment.
      bool room = i + 2 < inner.size();
      int high = room ? hex_value(inner[i + 1]) : -1;
      int low = room ? hex_value(inner[i + 2]) : -1;
      if (high < 0 || low < 0) fail("a % without two hex digits", path, &r);
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (unreserved(c) || c == '/') {
      decoded.push_back(static_cast<char>(c));
    } else {
      fail("a character that is neither unreserved nor encoded", path, &r);
    }
  }
  return decoded;
}

// A path the user gave, as it is to reach the service: each "/"-separated segment with every %XX
// decoded (a "%" without two hex digits is itself), or absent when a decoded segment is empty,
// ".", "..", or holds a "/" or a NUL.
std::optional<std::string> given_text(std::string_view path) {
  std::string text;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view given = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string segment;
    for (size_t i = 0; i < given.size(); ++i) {
      int high = given[i] == '%' && i + 2 < given.size() ? hex_value(given[i + 1]) : -1;
      int low = high < 0 ? -1 : hex_value(given[i + 2]);
      if (low < 0) {
        segment.push_back(given[i]);
      } else {
        segment.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      }
    }
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    text += segment;
    if (end == std::string_view::npos) return text;
    text.push_back('/');
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> request = varko::card_request_path(path);
  if (!request) {
    if (!refusable(path)) fail("a valid path was refused", path, nullptr);
  } else {
    if (refusable(path)) fail("a path that must be refused was encoded", path, &*request);
    if (request_text(path, *request) != path)
      fail("the request names another path", path, &*request);
  }

  // A path the user gave reaches the service decoded once, and never as another path.
  std::optional<std::string> given = given_text(path);
  request = varko::card_request_path(path, varko::Escapes::Decoded);
  if (!request) {
    if (given) fail("a valid given path was refused", path, nullptr);
    return 0;
  }
  if (!given) fail("a given path that must be refused was encoded", path, &*request);
  if (request_text(path, *request) != *given) {
    fail("the request names another path than the given one", path, &*request);
  }
  return 0;
}
