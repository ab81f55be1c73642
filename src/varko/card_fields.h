#pragma once

// The one table of the card record's fields, each row naming the reply's member, the stored key
// and the record's member, which decoding the reply, writing the stored document and reading it
// back all walk.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "varko/card.h"
#include "varko/card_parts.h"

namespace varko::fields {

// Every kind of member a record holds.
template <class R>
using Member = std::variant<Text R::*, bool R::*, int64_t R::*, double R::*, Timestamp R::*,
                            TextList R::*, AnyList R::*, PriceHistory R::*, ImageUris R::*,
                            Legalities R::*, Prices R::*, PurchaseUris R::*, RelatedUris R::*>;

// How the reply writes a number.
enum class InReply {
  AsItself,  // a JSON value of the field's own kind
  AsText,    // a JSON string holding the number ("collector_number", prices)
};

template <class R>
struct Field {
  std::string_view reply;  // member of the reply; empty for the program's own bookkeeping
  std::string_view stored;
  Member<R> member;
  InReply in_reply = InReply::AsItself;
  bool R::*known = nullptr;   // set when the reply gives the value (prices)
  std::string_view within{};  // for a part taken from a nested record: its key in that record
  bool is_document = false;   // for a part: whether the stored value is a document, not the value
};

template <class R>
struct Table;  // Table<R>::rows: the fields of record R, in stored order

template <>
struct Table<PriceEntry> {
  static constexpr std::array<Field<PriceEntry>, 2> rows{{
      {"", "date", &PriceEntry::Date},
      {"", "value", &PriceEntry::Value},
  }};
};

template <>
struct Table<ImageUris> {
  using R = ImageUris;
  static constexpr std::array<Field<R>, 6> rows{{
      {"art_crop", "artcrop", &R::ArtCrop},
      {"border_crop", "bordercrop", &R::BorderCrop},
      {"large", "large", &R::Large},
      {"normal", "normal", &R::Normal},
      {"png", "png", &R::Png},
      {"small", "small", &R::Small},
  }};
};

template <>
struct Table<Legalities> {
  using R = Legalities;
  static constexpr std::array<Field<R>, 18> rows{{
      {"alchemy", "alchemy", &R::Alchemy},
      {"brawl", "brawl", &R::Brawl},
      {"commander", "commander", &R::Commander},
      {"duel", "duel", &R::Duel},
      {"future", "future", &R::Future},
      {"gladiator", "gladiator", &R::Gladiator},
      {"historic", "historic", &R::Historic},
      {"historicbrawl", "historicbrawl", &R::Historicbrawl},
      {"legacy", "legacy", &R::Legacy},
      {"modern", "modern", &R::Modern},
      {"oldschool", "oldschool", &R::Oldschool},
      {"pauper", "pauper", &R::Pauper},
      {"paupercommander", "paupercommander", &R::Paupercommander},
      {"penny", "penny", &R::Penny},
      {"pioneer", "pioneer", &R::Pioneer},
      {"premodern", "premodern", &R::Premodern},
      {"standard", "standard", &R::Standard},
      {"vintage", "vintage", &R::Vintage},
  }};
};

template <>
struct Table<Prices> {
  using R = Prices;
  static constexpr std::array<Field<R>, 2> rows{{
      {"eur", "eur", &R::Eur, InReply::AsText, &R::EurKnown},
      {"eur_foil", "eurfoil", &R::EurFoil, InReply::AsText, &R::EurFoilKnown},
  }};
};

template <>
struct Table<PurchaseUris> {
  using R = PurchaseUris;
  static constexpr std::array<Field<R>, 3> rows{{
      {"cardhoarder", "cardhoarder", &R::Cardhoarder},
      {"cardmarket", "cardmarket", &R::Cardmarket},
      {"tcgplayer", "tcgplayer", &R::Tcgplayer},
  }};
};

template <>
struct Table<RelatedUris> {
  using R = RelatedUris;
  static constexpr std::array<Field<R>, 4> rows{{
      {"edhrec", "edhrec", &R::Edhrec},
      {"mtgtop8", "mtgtop8", &R::Mtgtop8},
      {"tcgplayer_infinite_articles", "tcgplayerinfinitearticles", &R::TcgplayerInfiniteArticles},
      {"tcgplayer_infinite_decks", "tcgplayerinfinitedecks", &R::TcgplayerInfiniteDecks},
  }};
};

template <>
struct Table<Card> {
  using R = Card;
  static constexpr std::array<Field<R>, 63> rows{{
      {"", "varko_count", &R::VarkoCount},
      {"", "varko_prices", &R::VarkoPrices},
      {"", "varko_created", &R::VarkoCreated},
      {"", "varko_updated", &R::VarkoUpdated},
      {"artist", "artist", &R::Artist},
      {"artist_ids", "artistids", &R::ArtistIds},
      {"booster", "booster", &R::Booster},
      {"border_color", "bordercolor", &R::BorderColor},
      {"card_back_id", "cardbackid", &R::CardBackID},
      {"cmc", "cmc", &R::Cmc},
      {"collector_number", "collectornumber", &R::CollectorNumber, InReply::AsText},
      {"color_identity", "coloridentity", &R::ColorIdentity},
      {"colors", "colors", &R::Colors},
      {"digital", "digital", &R::Digital},
      {"edhrec_rank", "edhrecrank", &R::EdhrecRank},
      {"finishes", "finishes", &R::Finishes},
      {"foil", "foil", &R::Foil},
      {"frame", "frame", &R::Frame},
      {"full_art", "fullart", &R::FullArt},
      {"games", "games", &R::Games},
      {"highres_image", "highresimage", &R::HighresImage},
      {"id", "_id", &R::ID},
      {"illustration_id", "illustrationid", &R::IllustrationID},
      {"image_status", "imagestatus", &R::ImageStatus},
      {"image_uris", "imageuris", &R::ImageUris},
      {"keywords", "keywords", &R::Keywords},
      {"lang", "lang", &R::Lang},
      {"layout", "layout", &R::Layout},
      {"legalities", "legalities", &R::Legalities},
      {"mana_cost", "manacost", &R::ManaCost},
      {"multiverse_ids", "multiverseids", &R::MultiverseIds},
      {"name", "name", &R::Name},
      {"nonfoil", "nonfoil", &R::Nonfoil},
      {"object", "object", &R::Object},
      {"oracle_id", "oracleid", &R::OracleID},
      {"oracle_text", "oracletext", &R::OracleText},
      {"oversized", "oversized", &R::Oversized},
      {"prices", "prices", &R::Prices},
      {"printed_name", "printedname", &R::PrintedName},
      {"printed_text", "printedtext", &R::PrintedText},
      {"printed_type_line", "printedtypeline", &R::PrintedTypeLine},
      {"prints_search_uri", "printssearchuri", &R::PrintsSearchURI},
      {"promo", "promo", &R::Promo},
      {"purchase_uris", "purchaseuris", &R::PurchaseUris},
      {"rarity", "rarity", &R::Rarity},
      {"related_uris", "relateduris", &R::RelatedUris},
      {"released_at", "releasedat", &R::ReleasedAt},
      {"reprint", "reprint", &R::Reprint},
      {"reserved", "reserved", &R::Reserved},
      {"rulings_uri", "rulingsuri", &R::RulingsURI},
      {"scryfall_set_uri", "scryfallseturi", &R::ScryfallSetURI},
      {"scryfall_uri", "scryfalluri", &R::ScryfallURI},
      {"set", "set", &R::Set},
      {"set_id", "setid", &R::SetID},
      {"set_name", "setname", &R::SetName},
      {"set_search_uri", "setsearchuri", &R::SetSearchURI},
      {"set_type", "settype", &R::SetType},
      {"set_uri", "seturi", &R::SetURI},
      {"story_spotlight", "storyspotlight", &R::StorySpotlight},
      {"textless", "textless", &R::Textless},
      {"type_line", "typeline", &R::TypeLine},
      {"uri", "uri", &R::URI},
      {"variation", "variation", &R::Variation},
  }};
};

// The stored key of `member` in the table of R; a member without a row does not compile.
template <class R, class T>
consteval std::string_view stored_key(T R::*member) {
  for (const Field<R>& row : Table<R>::rows) {
    // holds_alternative and get, not get_if: with _GLIBCXX_ASSERTIONS, GCC 12 cannot evaluate
    // get_if's null check on a static table at compile time.
    if (std::holds_alternative<T R::*>(row.member) && std::get<T R::*>(row.member) == member) {
      return row.stored;
    }
  }
  throw "a member without a row";
}

// A row of a part (card_parts.h): `member` holds the card's field `whole`, under its key.
template <class P, class T>
consteval Field<P> part(T P::*member, T Card::*whole) {
  return {.reply = "", .stored = stored_key(whole), .member = member};
}

// A row of a part that holds one field of a nested record of the card.
template <class P, class T, class N>
consteval Field<P> part(T P::*member, N Card::*record, T N::*nested) {
  return {
      .reply = "", .stored = stored_key(record), .member = member, .within = stored_key(nested)};
}

// A row of a part that tells whether the card's nested `record` is stored as a document, asked
// for as its member `nested` alone.
template <class P, class N, class T>
consteval Field<P> part_is_document(bool P::*member, N Card::*record, T N::*nested) {
  return {.reply = "",
          .stored = stored_key(record),
          .member = member,
          .within = stored_key(nested),
          .is_document = true};
}

template <>
struct Table<CardLine> {
  using R = CardLine;
  static constexpr std::array<Field<R>, 3> rows{{
      part(&R::Name, &Card::Name),
      part(&R::Set, &Card::Set),
      part(&R::Eur, &Card::Prices, &Prices::Eur),
  }};
};

template <>
struct Table<SetLine> {
  using R = SetLine;
  static constexpr std::array<Field<R>, 5> rows{{
      part(&R::VarkoCount, &Card::VarkoCount),
      part(&R::CollectorNumber, &Card::CollectorNumber),
      part(&R::Name, &Card::Name),
      part(&R::Eur, &Card::Prices, &Prices::Eur),
      part(&R::SetName, &Card::SetName),
  }};
};

template <>
struct Table<HeldCount> {
  using R = HeldCount;
  static constexpr std::array<Field<R>, 2> rows{{
      part(&R::VarkoCount, &Card::VarkoCount),
      part(&R::Name, &Card::Name),
  }};
};

template <>
struct Table<RefreshTarget> {
  using R = RefreshTarget;
  static constexpr std::array<Field<R>, 7> rows{{
      part(&R::ID, &Card::ID),
      part(&R::CollectorNumber, &Card::CollectorNumber),
      part(&R::Lang, &Card::Lang),
      part(&R::Name, &Card::Name),
      part_is_document(&R::PricesRecord, &Card::Prices, &Prices::Eur),
      part(&R::Set, &Card::Set),
      part(&R::SetName, &Card::SetName),
  }};
};

template <>
struct Table<CardSum> {
  using R = CardSum;
  static constexpr std::array<Field<R>, 2> rows{{
      part(&R::Eur, &Card::Prices, &Prices::Eur),
      part(&R::VarkoCount, &Card::VarkoCount),
  }};
};

// True for the nested records, which map to JSON objects and embedded documents.
template <class T>
concept Record = requires {
  Table<T>::rows;
};

// The members of record R that are deliberately kept out of the table: the count below expects
// every other member to have a row.
template <class R>
inline constexpr size_t kUnstored = 0;
// Whether the reply gave each price: set through the rows' `known`, never stored.
template <>
inline constexpr size_t kUnstored<Prices> = 2;

namespace check {

// Converts to any member type (declared only, for unevaluated contexts), so that R{AnyValue{}...}
// compiles for as many values as R has members and no more.
struct AnyValue {
  template <class T>
  operator T() const;
};

template <class R, size_t... I>
consteval bool initializable_from(std::index_sequence<I...>) {
  return requires {
    R{(void(I), AnyValue{})...};
  };
}

// The number of members of the aggregate R.
template <class R, size_t N = 0>
consteval size_t member_count() {
  if constexpr (initializable_from<R>(std::make_index_sequence<N + 1>{})) {
    return member_count<R, N + 1>();
  } else {
    return N;
  }
}

// No two rows share a stored key or a record member, nor a reply member where they have one.
template <class R>
consteval bool rows_distinct() {
  const auto& rows = Table<R>::rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[i].stored == rows[j].stored || rows[i].member == rows[j].member) return false;
      if (!rows[i].reply.empty() && rows[i].reply == rows[j].reply) return false;
    }
  }
  return true;
}

template <class R>
consteval bool rows_cover_members() {
  return Table<R>::rows.size() + kUnstored<R> == member_count<R>();
}

// Instantiated once for each record below: a member added to a record without its row, or a row
// given twice, fails to compile here.
template <class R>
struct Whole {
  static_assert(rows_distinct<R>(), "two rows of the table share a key or a member");
  static_assert(rows_cover_members<R>(), "a record member has no row in the table");
  static constexpr bool value = true;
};

}  // namespace check

static_assert(check::Whole<PriceEntry>::value && check::Whole<ImageUris>::value &&
              check::Whole<Legalities>::value && check::Whole<Prices>::value &&
              check::Whole<PurchaseUris>::value && check::Whole<RelatedUris>::value &&
              check::Whole<Card>::value && check::Whole<CardLine>::value &&
              check::Whole<SetLine>::value && check::Whole<RefreshTarget>::value &&
              check::Whole<HeldCount>::value && check::Whole<CardSum>::value);

}  // namespace varko::fields
