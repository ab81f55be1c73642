#include "varko/json_check.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varko/base/ascii.h"

namespace varko {
namespace {

namespace od = simdjson::ondemand;

// The reader refuses valid JSON that it cannot hold (1e400, a lone surrogate escape) in the same
// words as malformed JSON; these two tell them apart by the grammar alone.

// A JSON number, given its token (which runs up to the next structural character).
bool number_is_well_formed(std::string_view token) {
  token = token.substr(0, token.find_last_not_of(" \t\n\r") + 1);
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The escapes of a JSON string, from just past its opening quote. The reader has already checked
// that the string closes and holds no raw control character.
bool escapes_are_well_formed(const char* text) {
  for (const char* p = text; *p != '"'; ++p) {
    if (*p != '\\') continue;
    ++p;
    if (*p == 'u') {
      for (int k = 1; k <= 4; ++k) {
        if (!is_hex_digit(p[k])) return false;
      }
      p += 4;
    } else if (std::string_view("\"\\/bfnrt").find(*p) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool scalar_is_well_formed(od::value v, od::json_type type, Unholdable unholdable) {
  const bool lenient = unholdable == Unholdable::WellFormed;
  switch (type) {
    case od::json_type::string: {
      std::string_view text;
      od::raw_json_string raw;
      if (!v.get_string().get(text)) return true;
      return lenient && !v.get_raw_json_string().get(raw) && escapes_are_well_formed(raw.raw());
    }
    case od::json_type::number: {
      od::number number;
      if (!v.get_number().get(number)) return true;
      return lenient && number_is_well_formed(v.raw_json_token());
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      return !v.is_null().get(null) && null;
    }
    default:
      return false;
  }
}

// The walk of every value inside the containers opened by `visit`, itself given each value in
// turn: it checks a scalar and opens an array or object with `push`.
class Walk {
 public:
  explicit Walk(Unholdable unholdable) : unholdable_(unholdable) {}

  template <class Container>
  bool push(Container container) {
    auto start = container.begin();
    if (start.error()) return false;
    open_.push_back(Open{std::move(start).value_unsafe()});
    return true;
  }

  bool visit(od::value value) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::array) {
      od::array items;
      return !value.get_array().get(items) && push(items);
    }
    if (type == od::json_type::object) {
      od::object members;
      return !value.get_object().get(members) && push(members);
    }
    return scalar_is_well_formed(value, type, unholdable_);
  }

  bool run() {
    while (!open_.empty()) {
      Open& top = open_.back();
      const bool more = std::visit(
          [&](auto& at) {
            if (std::exchange(top.begun, true)) ++at;
            return at != at;  // the reader's test: whether the container is still open
          },
          top.at);
      if (!more) {
        open_.pop_back();
        continue;
      }
      od::value child;
      if (auto* items = std::get_if<od::array_iterator>(&top.at)) {
        if ((**items).get(child)) return false;
      } else {
        od::field member;
        if ((*std::get<od::object_iterator>(top.at)).get(member)) return false;
        const char* raw_key = member.key().raw();
        std::string_view key;
        if (member.unescaped_key().get(key) &&
            (unholdable_ == Unholdable::Refused || !escapes_are_well_formed(raw_key))) {
          return false;
        }
        child = member.value();
      }
      if (!visit(child)) return false;
    }
    return true;
  }

 private:
  struct Open {
    std::variant<od::array_iterator, od::object_iterator> at;
    bool begun = false;  // a child was visited, so the iterator moves past it first
  };
  Unholdable unholdable_;
  std::vector<Open> open_;
};

}  // namespace

bool is_well_formed(od::value value, Unholdable unholdable) {
  Walk walk(unholdable);
  return walk.visit(value) && walk.run();
}

bool is_well_formed(od::object object, Unholdable unholdable) {
  Walk walk(unholdable);
  return walk.push(object) && walk.run();
}

bool fit_parser(od::parser& parser, size_t length) {
  if (parser.capacity() >= length && parser.max_depth() > length / 2) return true;
  return !parser.allocate(length, length / 2 + 1);
}

}  // namespace varko
