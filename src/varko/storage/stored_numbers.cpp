#include "varko/storage/stored_numbers.h"

#include <limits>
#include <string>

#include "varko/stored_keys.h"

namespace varko {
namespace {

// {"$and": [{"$gt": [path, null]}, {"$lt": [path, ""]}]}: the numbers sort after null (and a
// missing value) and before every text, NaN included.
Document is_number(const std::string& path) {
  return Document(BCON_NEW("$and", "[",                                                    //
                           "{", "$gt", "[", BCON_UTF8(path.c_str()), BCON_NULL, "]", "}",  //
                           "{", "$lt", "[", BCON_UTF8(path.c_str()), BCON_UTF8(""), "]", "}", "]"));
}

// {"$cond": [is_number(path), path, 0]}: the value where it is a number, else 0; no branch can
// fail.
Document number_or_0(const std::string& path) {
  return Document(BCON_NEW("$cond", "[", BCON_DOCUMENT(is_number(path).get()),
                           BCON_UTF8(path.c_str()), BCON_INT64(0), "]"));
}

Document as_double(const std::string& path) {
  return Document(BCON_NEW("$toDouble", BCON_DOCUMENT(number_or_0(path).get())));
}

// The count is a number, has no fraction ("$trunc" leaves it as it is), is not NaN (which equals
// only itself) and lies within the 64-bit range. The bounds are compared with the count as it is
// stored: as a double, the largest 64-bit integers would be 2^63, past the range.
Document whole_count() {
  const std::string count = keys::field_path<&Card::VarkoCount>();
  const Document number = number_or_0(count);
  const Document value = as_double(count);
  return Document(BCON_NEW("$and", "[",                                                      //
                           BCON_DOCUMENT(is_number(count).get()),                            //
                           "{", "$eq", "[", "{", "$trunc", BCON_DOCUMENT(value.get()), "}",  //
                           BCON_DOCUMENT(value.get()), "]", "}",                             //
                           "{", "$ne", "[", BCON_DOCUMENT(value.get()),                      //
                           BCON_DOUBLE(std::numeric_limits<double>::quiet_NaN()), "]", "}",  //
                           "{", "$gte", "[", BCON_DOCUMENT(number.get()),                    //
                           BCON_INT64(std::numeric_limits<int64_t>::min()), "]", "}",        //
                           "{", "$lte", "[", BCON_DOCUMENT(number.get()),                    //
                           BCON_INT64(std::numeric_limits<int64_t>::max()), "]", "}",        //
                           "]"));
}

}  // namespace

Document price_as_double() {
  return as_double(keys::field_path<&Card::Prices, &Prices::Eur>());
}

Document count_as_double() {
  return as_double(keys::field_path<&Card::VarkoCount>());
}

Document summable_numbers() {
  // A "prices" that is no document holds no price ("$prices.eur" is missing); one that is an array
  // gives an array, which is no number.
  const std::string eur = keys::field_path<&Card::Prices, &Prices::Eur>();
  return Document(BCON_NEW("$and", "[",                                                    //
                           "{", "$or", "[", BCON_DOCUMENT(is_number(eur).get()),           //
                           "{", "$lte", "[", BCON_UTF8(eur.c_str()), BCON_NULL, "]", "}",  //
                           "]", "}",                                                       //
                           BCON_DOCUMENT(whole_count().get()),                             //
                           "]"));
}

void append_whole_count(bson_t* filter, int64_t below) {
  const std::string count = keys::field_path<&Card::VarkoCount>();
  const Document condition(BCON_NEW("$and", "[", BCON_DOCUMENT(whole_count().get()),  //
                                    "{", "$lt", "[", BCON_DOCUMENT(number_or_0(count).get()),
                                    BCON_INT64(below), "]", "}", "]"));
  bson_append_document(filter, "$expr", -1, condition.get());
}

}  // namespace varko
